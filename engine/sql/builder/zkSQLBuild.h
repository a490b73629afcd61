// The tree builder: pass 2 of the SQL parser. After a successful parse it
// replays the choice trace into concrete syntax trees (zkSQLParse) and
// converts each statement's tree into nodes, one conversion per production,
// giving the request block of the script.
//
// Names and literals are not copied: nodes keep references to the tokens,
// so the caller keeps the token list (and so the text) alive as long as the
// block.
#pragma once

#include <memory>
#include <string_view>

#include "CocoaBaseW.h"
#include "zksqlBlock.h"

// Builds the block of a script that `parser` has recognised (Parse returned
// true); `text` is the SQL text its token list was scanned from. Any
// failure (a builder message, a statement error, a conversion error) leaves
// as an exception and hands out no block; everything built so far is freed.
std::unique_ptr<TzkSqlBlock> zkSqlBuild(TBaseParser& parser, std::u16string_view text);

// Start-up step: installs zkSqlBuild as the engine component's request
// builder; the shut-down removes it where it is still this one.
void zksqlRegisterBuilder();
void zksqlUnregisterBuilder() noexcept;

// The deepest node nesting the builder makes, the block counted as level 1:
// that of the node stream, so every built tree can be stored and read back.
// A deeper tree (a long chain of joins nests three levels per join) is
// refused with a statement error naming the limit and the position of the
// token at which it was passed.
inline constexpr int32_t zkMaxSqlBuildDepth = 512;
