#include "zkSQLBuild.h"

#include <unordered_map>

#include "zkSQLBuildInternal.h"
#include "zkSQLGrammar.h"
#include "zkllSysUtils.h"
#include "zkllWideString.h"
#include "zksqlEngine.h"
#include "zksqlTableExp.h"

// ---- Kinds and productions by name -------------------------------------------------

int32_t zkSqlBuildKind(std::string_view name) {
  // A linear scan with an exact, case-sensitive match; the narrow name is widened character by
  // character, which is right for ASCII names.
  for (int32_t kind = 0; kind < zkSqlTokenKindCount; ++kind) {
    const std::u16string_view symbol = zkSqlSymbolName(kind);
    if (symbol.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < name.size() && same; ++i) same = symbol[i] == static_cast<char16_t>(name[i]);
    if (same) return kind;
  }
  throw Exception("Builder: unknown token kind " + std::string(name));
}

int32_t zkSqlBuildProduction(std::string_view name) {
  const int32_t production = TzkSqlGrammar::Get().Find(name);
  if (production < 0) throw Exception("Builder: unknown production " + std::string(name));
  return production;
}

// ---- Tree access -----------------------------------------------------------------------

void TzkSqlTreeBuilder::TKids::Check(bool ok) {
  // The trees come from a successful parse of this grammar: a child of an
  // unexpected shape is a fault of the builder.
  if (!ok) throw Exception("Builder: syntax tree out of step");
}

// Follows first children down to a token. If a node's first child is a node whose first child is
// token 7, the result is 7; later siblings are ignored, so this suits productions that stand for a
// single token.
int32_t TzkSqlTreeBuilder::LeafTokenIndex(int32_t index) const {
  for (;;) {
    const TzkSqlSyntaxNode& node = Node(index);
    if (node.ChildCount < 1) throw Exception("Builder: syntax tree out of step");
    const int32_t child = tree_->Child(node, 0);
    if (TTree::IsToken(child)) return TTree::TokenOf(child);
    index = child;
  }
}

const TToken* TzkSqlTreeBuilder::LeafToken(int32_t index) const { return list_.GetToken(LeafTokenIndex(index)); }

// Charges levels to the depth count for one nesting step. The limit itself is still allowed: with
// 512, depth 512 passes and 513 is refused.
TzkSqlTreeBuilder::TLevel::TLevel(TzkSqlTreeBuilder& b, int32_t tokenIndex, int32_t levels) : b_(b), levels_(levels) {
  b_.depth_ += levels_;
  if (b_.depth_ > b_.depthLimit_) {
    const std::string where = tokenIndex >= 0 && tokenIndex < b_.list_.GetCount()
                                  ? GetTokenPosText(b_.list_.GetToken(tokenIndex))
                                  : std::string();
    // A constructor that throws gets no destructor call, so the levels are taken back by hand
    // before the error is raised.
    b_.depth_ -= levels_;
    b_.block_->RaiseStatementError(
        zkFormat("the statement nests deeper than %d levels%s", b_.depthLimit_, where.c_str()));
  }
}

// Gives the source text of a definition from its CREATE token on. The pointer difference turns the
// token's place in the scanned text into an offset.
TzkWideString TzkSqlTreeBuilder::TextThrough(int32_t createToken, int32_t lastToken) const {
  if (list_.GetKind(lastToken) == zktkEof) {
    // The end token stands at the end of the text: trailing blanks and
    // comments belong to the definition.
    const size_t start = static_cast<size_t>(list_.GetTokenStart(createToken) - list_.Text());
    return TzkWideString(list_.Text() + start, list_.TextLength() - start);
  }
  return parser_.TextBetween(createToken, lastToken);
}

TzkWideString TzkSqlTreeBuilder::TextThroughNext(int32_t createToken, int32_t lastNode) const {
  // Passes the token after the node, so a definition that ends the script reaches the end token
  // and takes the branch that keeps the trailing text.
  return TextThrough(createToken, Node(lastNode).LastToken + 1);
}

// ---- Script ------------------------------------------------------------------------------

TzkSqlTreeBuilder::TzkSqlTreeBuilder(TBaseParser& parser, std::u16string_view text, int32_t depthLimit)
    : parser_(parser), list_(*parser.GetTokenList()), text_(text), depthLimit_(depthLimit) {}

void TzkSqlTreeBuilder::ApplyScriptPragmas(const TzkSqlSyntaxTree& pragmas) {
  tree_ = &pragmas;
  for (int32_t root : pragmas.Roots) {
    const int32_t production = ProductionOf(root);
    TKids kids(*this, root);
    kids.Skip();  // the pragma token
    if (production == ZK_PROD("pragma_l") || production == ZK_PROD("pragma_v")) {
      // The first alternative of the operand means on, any other means off.
      const bool on = AlternativeOf(kids.Take()) == 0;
      if (production == ZK_PROD("pragma_l"))
        block_->SetLogging(on);
      else
        block_->SetVerbose(on);
    } else if (production == ZK_PROD("pragma_t")) {
      block_->SetTimeoutToken(kids.Token());
    } else {
      // #OPT :: owner :: name [ = 'value' ]
      kids.Expect(ZK_KIND("::"));
      const TToken* owner = LeafToken(kids.Take());
      kids.Expect(ZK_KIND("::"));
      const TToken* name = LeafToken(kids.Take());
      // Stays null when the option has no "=" part.
      const TToken* value = kids.Accept(ZK_KIND("=")) ? kids.Token() : nullptr;
      block_->AddSwitch(owner, name, value);
    }
  }
  tree_ = nullptr;
}

std::unique_ptr<TzkSqlBlock> TzkSqlTreeBuilder::Build() {
  auto block = std::make_unique<TzkSqlBlock>();
  block_ = block.get();
  // Statement lists add to this count, so a compound statement directly in the script brings it to
  // 2.
  depth_ = 1;  // the block
  TzkSqlReplay replay(parser_);
  ApplyScriptPragmas(replay.Pragmas());
  while (replay.NextStatement()) {
    tree_ = &replay.Statement();
    const int32_t scriptStatement = tree_->Roots.at(0);
    bool useIndexes = true, simplify = true, copyBlobs = false;
    TKids kids(*this, scriptStatement);
    while (kids.AtProduction(ZK_PROD("pragma_b")) || kids.AtProduction(ZK_PROD("pragma_i")) ||
           kids.AtProduction(ZK_PROD("pragma_s"))) {
      const int32_t pragma = kids.Take();
      TKids p(*this, pragma);
      p.Skip();
      const bool on = AlternativeOf(p.Take()) == 0;
      if (ProductionOf(pragma) == ZK_PROD("pragma_b"))
        copyBlobs = on;
      else if (ProductionOf(pragma) == ZK_PROD("pragma_i"))
        useIndexes = on;
      else
        simplify = on;
    }
    std::unique_ptr<TzkSqlRootNode> statement = BuildStatement(kids.Take(), block_, true);
    if (!statement) continue;
    statement->SetUseIndexes(useIndexes);
    statement->SetSimplify(simplify);
    statement->SetCopyBlobs(copyBlobs);
    block->AddStatement(std::move(statement));
  }
  tree_ = nullptr;
  block_ = nullptr;
  return block;
}

// ---- Statements ----------------------------------------------------------------------------

std::unique_ptr<TzkSqlStatementBlock> TzkSqlTreeBuilder::BuildStatementList(int32_t node, TzkSqlNode* parent) {
  // Charged once for the whole list, not per statement: a hundred statements side by side cost one
  // level, while each list nested inside another costs one more.
  TLevel level(*this, FirstTokenOf(node));
  auto block = std::make_unique<TzkSqlStatementBlock>(parent);
  TKids kids(*this, node);
  while (kids.More()) {
    if (kids.AtToken()) {
      kids.Skip();  // ";"
      continue;
    }
    // The new list is passed as parent before it is attached anywhere itself. Its address stays
    // valid because the unique_ptr moves ownership, not the object.
    block->AddStatement(BuildStatement(kids.Take(), block.get(), false));
  }
  return block;
}

std::unique_ptr<TzkSqlStatementBlock> TzkSqlTreeBuilder::BuildCompound(int32_t node, TzkSqlNode* parent) {
  // BEGIN [ [ NOT ] ATOMIC ] statement_list END
  TKids kids(*this, node);
  kids.Expect(ZK_KIND("BEGIN"));
  const bool notAtomic = kids.Accept(ZK_KIND("NOT"));
  // Accept must stay on the left of &&. With NOT ATOMIC, testing notAtomic first would skip the
  // call, leave ATOMIC unread and make the Take below pick up that token instead of the list.
  const bool atomic = kids.Accept(ZK_KIND("ATOMIC")) && !notAtomic;
  auto block = BuildStatementList(kids.Take(), parent);
  block->SetAtomic(atomic);
  return block;
}

std::unique_ptr<TzkSqlStatementBlock> TzkSqlTreeBuilder::BuildRoutineBody(int32_t node, TzkSqlNode* parent) {
  // routine_body = compound_statement | statement
  const int32_t body = TKids(*this, node).Take();
  // A compound body counts its level in BuildStatementList. A single statement is wrapped in a
  // list of one and counts its level here, so both forms give the caller the same node type at the
  // same depth.
  if (AlternativeOf(node) == 0) return BuildCompound(body, parent);
  TLevel level(*this, FirstTokenOf(body));
  auto block = std::make_unique<TzkSqlStatementBlock>(parent);
  block->AddStatement(BuildStatement(body, block.get(), false));
  return block;
}

// The case numbers are positions of the alternatives in the grammar's statement production, so
// reordering or inserting one there means renumbering here. topLevel matters to INSERT alone.
std::unique_ptr<TzkSqlRootNode> TzkSqlTreeBuilder::BuildStatement(int32_t node, TzkSqlNode* parent, bool topLevel) {
  const int32_t body = TKids(*this, node).Take();
  const int32_t alternative = AlternativeOf(node);
  switch (alternative) {
    case 0:
      return BuildInsert(body, parent, topLevel);
    case 1:
      return BuildUpdate(body, parent);
    case 2:
      return BuildDelete(body, parent);
    case 19:  // START TRANSACTION
    case 20:  // COMMIT
    case 21:  // ROLLBACK
      // The alternative goes along because one method serves several statements and needs it to
      // tell them apart.
      return BuildTransaction(body, alternative, parent);
    case 4:
      return BuildCreate(body, parent);
    case 5:
      return BuildDrop(body, parent);
    case 6:
      return BuildAlterTable(body, parent);
    case 9:    // RETURN
    case 10:   // DECLARE
    case 11:   // SET
    case 12:   // LEAVE
    case 13:   // ITERATE
    case 14:   // IF
    case 15:   // WHILE
    case 16:   // REPEAT
      return BuildProcedural(body, alternative, parent);
    case 3:
      return BuildLogMessage(body, parent);
    case 17:
      return BuildCall(body, parent);
    case 18:
      return BuildRoutineCall(body, parent);
    case 24:
      return BuildSetPasswords(body, parent);
    case 8:  // query_expression
      return BuildQueryExpression(body, parent);
    case 25:  // compound_statement
      return BuildCompound(body, parent);
    case 7:
      return BuildAssert(body, parent);
    case 22:
      return BuildTry(body, parent);
    case 23:
      return BuildSignal(body, parent);
    default:
      break;
  }
  throw Exception("Builder: not supported yet: " +
                  TzkSqlGrammar::Get().Production(ProductionOf(body)).Name);
}

std::unique_ptr<TzkSqlBlock> zkSqlBuild(TBaseParser& parser, std::u16string_view text) {
  TzkSqlTreeBuilder builder(parser, text);
  return builder.Build();
}

std::unique_ptr<TzkSqlBlock> zkSqlBuildWithDepthLimit(TBaseParser& parser, std::u16string_view text,
                                                       int32_t depthLimit) {
  TzkSqlTreeBuilder builder(parser, text, depthLimit);
  return builder.Build();
}

// Installs the variant without a depth argument, so requests are built with the constructor's
// default limit.
void zksqlRegisterBuilder() { zkSetSqlRequestBuilder(&zkSqlBuild); }

void zksqlUnregisterBuilder() noexcept {
  // The current builder is learned only by swapping it out, so null goes in first and a builder
  // that is not this one is put back. Calling this without a prior registration therefore leaves
  // another builder in place.
  const TzkSqlRequestBuilder previous = zkSetSqlRequestBuilder(nullptr);
  if (previous != &zkSqlBuild) zkSetSqlRequestBuilder(previous);
}
