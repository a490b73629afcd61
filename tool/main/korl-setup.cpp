// korl-setup <folder> <script.sql>...: runs the statements of each script,
// in order, through an engine set on <folder> (created when missing).
// Statements are separated by ";" at the end of a line; lines starting with
// "--" are comments. Prints each statement's first line; the first error
// ends the run with exit status 1.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "ToolEngineSet.h"
#include "ToolSqlEngine.h"
#include "zksrFileSystem.h"

namespace {

std::vector<std::string> Statements(std::istream& in) {
  std::vector<std::string> statements;
  std::string line;
  std::string current;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("--", 0) == 0) continue;
    const size_t end = line.find_last_not_of(" \t");
    const bool last = end != std::string::npos && line[end] == ';';
    if (last) line.erase(end);
    if (!current.empty() || line.find_first_not_of(" \t") != std::string::npos) current += line + "\n";
    if (last && !current.empty()) {
      statements.push_back(current);
      current.clear();
    }
  }
  if (current.find_first_not_of(" \t\n") != std::string::npos) statements.push_back(current);
  return statements;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: korl-setup <folder> <script.sql>...\n";
    return 2;
  }
  try {
    TzkToolStarted started;
    zkSetToolSqlEngineFactory(zkToolDefaultSqlEngineFactory());
    const std::string folder = argv[1];
    // The folder and any missing parent.
    for (size_t at = folder.find('/', 1);; at = folder.find('/', at + 1)) {
      const std::string part = folder.substr(0, at);
      if (!part.empty() && !zkFileSystem().FolderExists(part)) zkFileSystem().CreateFolder(part);
      if (at == std::string::npos) break;
    }
    TzkToolEngineSet engines;
    engines.OpenFolder(folder);
    for (int i = 2; i < argc; ++i) {
      std::ifstream file(argv[i]);
      if (!file) {
        std::cerr << "korl-setup: cannot read " << argv[i] << "\n";
        return 1;
      }
      for (const std::string& statement : Statements(file)) {
        std::cout << folder << ": " << statement.substr(0, statement.find('\n')) << "\n";
        engines.Execute(statement);
      }
    }
  } catch (const std::exception& e) {
    std::cerr << "korl-setup: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
