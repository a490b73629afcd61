/*
 * Starts the in-process module on a TCP port, fills hotel folders by running SQL scripts statement
 * by statement, and builds clients that reach a server through a pool and a named session.
 * CreateHotelFromFile hands its text to CreateHotel, which splits it and passes the pieces to
 * Execute in script order. A client's queries carry only the session name, so its session must
 * exist before they are used.
 */
#include "ToolHotelServer.h"

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "MyGlobals.h"
#include "zksrFileSystem.h"

namespace {

// The statements of a script: split at ";" outside quotes, "--" comments
// dropped, blank statements skipped.
std::vector<std::string> SplitScript(std::string_view script) {
  // Quotes are tested before comments and semicolons, so both are plain text inside a string. For
  // "INSERT INTO T VALUES ('a;b'); -- x;y" the first ";" is copied, the second ends the statement,
  // and the comment leaves only blanks, which are dropped. A doubled quote closes and reopens the
  // string, which gives the same text.
  std::vector<std::string> statements;
  std::string current;
  char quote = 0;
  for (size_t i = 0; i < script.size(); ++i) {
    const char c = script[i];
    if (quote != 0) {
      current += c;
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '-' && i + 1 < script.size() && script[i + 1] == '-') {
      while (i < script.size() && script[i] != '\n') ++i;
      // The skipped comment leaves a line break, so the words before and after it do not run
      // together.
      current += '\n';
      continue;
    }
    if (c == '\'' || c == '"') quote = c;
    if (c == ';') {
      if (current.find_first_not_of(" \t\r\n") != std::string::npos) statements.push_back(current);
      current.clear();
      continue;
    }
    current += c;
  }
  // The last statement needs no closing ";".
  if (current.find_first_not_of(" \t\r\n") != std::string::npos) statements.push_back(current);
  return statements;
}

}  // namespace

THotelServer::THotelServer(std::string dataFolder, uint32_t shutdownWaitMs) : dataFolder_(std::move(dataFolder)) {
  TLocalDMSettings settings;
  settings.DataFolder = dataFolder_;
  settings.ShutdownWaitMs = shutdownWaitMs;
  settings.ProcessorAffinityMask = 0;
  settings.TcpTransport = true;
  // Port 0 asks the system for a free port, so the real number is known only after the module has
  // started.
  settings.TcpPort = 0;
  settings.SessionTimeout = 600000;
  module_ = std::make_unique<TLocalDM>(settings);
  port_ = module_->TcpServerTransport()->BoundPort();
}

THotelServer::~THotelServer() { module_.reset(); }

void THotelServer::CreateHotel(const std::string& hotel, std::string_view script) {
  const std::string folder = zkToolJoinPath(dataFolder_, hotel);
  if (!zkFileSystem().FolderExists(folder)) {
    zkFileSystem().CreateFolder(folder);
    zkFileSystem().SyncFolder(dataFolder_);
  }
  // Statements run one at a time; an error stops the loop and leaves the earlier ones done.
  for (const std::string& statement : SplitScript(script)) Execute(hotel, statement);
}

void THotelServer::CreateHotelFromFile(const std::string& hotel, const std::string& scriptPath) {
  std::ifstream in(scriptPath, std::ios::binary);
  if (!in) throw std::runtime_error("Cannot read " + scriptPath);
  std::ostringstream text;
  text << in.rdbuf();
  CreateHotel(hotel, text.str());
}

void THotelServer::Execute(const std::string& hotel, const std::string& statement) {
  TLocalEnginePool::TLease engine = module_->EnginePool().Acquire();
  // The folder is set on each call, because a pooled engine may last have worked in another hotel.
  engine->UseFolder(hotel.empty() ? dataFolder_ : zkToolJoinPath(dataFolder_, hotel));
  engine->Query().SetSQL(statement);
  engine->Query().ExecSQL();
}

THotelClient::THotelClient(const std::string& host, int port, std::string sessionName)
    : sessionName_(std::move(sessionName)) {
  tcp_.Host = host;
  tcp_.Port = port;
  tcp_.MaxRetries = 0;
  pool_.SetActive(false);
  pool_.SetTransport(&tcp_);
  pool_.SetActive(true);
  session_ = std::make_unique<TmwPooledSession>(sessionName_, &pool_);
}

THotelClient::THotelClient(TmwLocalServerTransport& transport, std::string sessionName)
    : sessionName_(std::move(sessionName)) {
  // Only the address is kept, so the server's transport must outlive this client.
  local_.ServerTransport = &transport;
  pool_.SetActive(false);
  pool_.SetTransport(&local_);
  pool_.SetActive(true);
  session_ = std::make_unique<TmwPooledSession>(sessionName_, &pool_);
}

THotelClient::~THotelClient() {
  // The session goes before its pool is switched off, the reverse of the order in the
  // constructors.
  session_.reset();
  pool_.SetActive(false);
}

TzkComponentPtr<TmwClientQuery> THotelClient::Query(const std::string& hotel, const std::string& text,
                                                    const std::string& table, const std::string& keyFields) {
  auto q = TComponent::Create<TmwClientQuery>();
  q->SessionName = sessionName_;
  q->TableName = table;
  q->KeyFields = keyFields;
  q->ClientState = hotel.empty() ? TzkVariant() : TzkVariant::FromString(hotel);
  q->SetText(text);
  return q;
}
