// The check of the tree-builder fuzz target, shared with the builder unit
// tests (which run it over the seeds).
//
// The bytes are UTF-16LE text (an odd last byte is dropped). A text that
// scans and parses is built; the builder's own messages (and the other
// plain failures of building: conversion, integer overflow, the nesting
// limit) are expected, a fault of the walk ("Builder: ..." other than a
// statement kind still to come) or a failed assertion is not. Every
// statement of a built block is written to a node stream, read back and
// compared (unless its stream form says it loses a field); a statement the
// stream refuses (a "?" parameter, an UNKNOWN literal) is expected. The
// tree is copied and the copy compared. Sanitizers report the rest
// (leaks of a failed build, use after free).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "zkSQLBuild.h"
#include "zkSQLParse.h"
#include "zkSQLTok.h"
#include "zkllStreams.h"
#include "zksqlCast.h"
#include "zksqlNodeStream.h"
#include "zksqlPSM.h"

// A failure of a build or a stream that stands for a fault, not for input
// the engine refuses.
inline bool zkSqlBuildFuzzIsFault(const Exception& e) {
  const std::string_view message = e.Message();
  if (std::string_view(e.ClassName()) == "EAssertionFailed") return true;
  constexpr std::string_view kBuilder = "Builder: ";
  constexpr std::string_view kNotYet = "Builder: not supported yet: ";
  return message.substr(0, kBuilder.size()) == kBuilder && message.substr(0, kNotYet.size()) != kNotYet;
}

// Whether the tree holds a CAST whose character set, collation, code page,
// locale or compare flags were written: the CAST's stream body keeps only
// the type, size and decimals, so such a tree reads back without them.
inline bool zkSqlBuildFuzzCastLosesFields(TzkSqlNode& root) {
  bool lossy = false;
  root.EnumerateNodes(
      [](void* user, TzkSqlNode* node, void*) {
        const auto* cast = dynamic_cast<const TzkSqlsfCast*>(node);
        if (cast && (!cast->CodePageName.empty() || !cast->LocaleName.empty() || cast->CodePage != 0 ||
                     cast->LocaleId != 0 || cast->CompareFlags))
          *static_cast<bool*>(user) = true;
      },
      &lossy, nullptr, true);
  return lossy;
}

// Whether the tree holds a DROP PROCEDURE or DROP FUNCTION: the stream
// does not keep the kind, so it reads back as DROP ROUTINE (kept: stored
// routine bodies rely on the format).
inline bool zkSqlBuildFuzzDropKindLost(TzkSqlNode& root) {
  bool lossy = false;
  root.EnumerateNodes(
      [](void* user, TzkSqlNode* node, void*) {
        const auto* drop = dynamic_cast<const TzkSqlDROPROUTINE*>(node);
        if (drop && drop->Kind != zkDropRoutine) *static_cast<bool*>(user) = true;
      },
      &lossy, nullptr, true);
  return lossy;
}

inline std::string zkSqlBuildFuzzOne(const uint8_t* data, size_t size) {
  std::u16string text(size / 2, u'\0');
  for (size_t i = 0; i < text.size(); ++i)
    text[i] = static_cast<char16_t>(data[2 * i] | static_cast<unsigned>(data[2 * i + 1]) << 8);
  std::unique_ptr<TTokenList> list;
  {
    TzkSQLTokenizer tokenizer;
    if (!tokenizer.Tokenize(text.data(), text.size(), list, false)) return {};
  }
  TzkSQLParser parser(list.get());
  try {
    if (!parser.Parse()) return {};
  } catch (const std::exception&) {
    return {};
  }
  std::unique_ptr<TzkSqlBlock> block;
  try {
    block = zkSqlBuild(parser, text);
  } catch (const Exception& e) {
    return zkSqlBuildFuzzIsFault(e) ? "build: " + e.Message() : std::string();
  } catch (const std::exception& e) {
    return std::string("build: ") + e.what();
  }
  for (int32_t i = 0; i < block->GetStatementCount(); ++i) {
    const TzkSqlRootNode& statement = *block->GetStatement(i);
    TzkSqlBlock holder;
    try {
      TzkMemoryStream stream;
      {
        TzkSqlPSMWriter writer(stream);
        writer.WriteNode(statement);
      }
      stream.SetPosition(0);
      TzkSqlPSMReader reader(stream);
      std::unique_ptr<TzkSqlNode> back = reader.ReadNode(&holder);
      if (statement.KeepsMeaningInNodeStream() && !statement.Equals(*back) &&
          !zkSqlBuildFuzzCastLosesFields(*block->GetStatement(i)) &&
          !zkSqlBuildFuzzDropKindLost(*block->GetStatement(i)))
        return "stream: read back unequal";
    } catch (const Exception& e) {
      if (std::string_view(e.ClassName()) == "EAssertionFailed") return "stream: " + e.Message();
    }
    try {
      std::unique_ptr<TzkSqlNode> copy = statement.Clone(&holder);
      if (!statement.Equals(*copy)) return "copy unequal";
    } catch (const Exception& e) {
      // A copy may refuse what its node cannot hold (a text outside the
      // node's 8-bit code page, "Method not implemented" of node classes
      // still being written) with an engine error, as the stream step may;
      // only a broken invariant is a fault.
      if (std::string_view(e.ClassName()) == "EAssertionFailed") return "copy: " + e.Message();
    }
  }
  return {};
}
