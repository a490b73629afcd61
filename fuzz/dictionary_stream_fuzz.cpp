// Fuzz target of the "DICT" stream reader.
//
// Any input either loads or ends in an engine exception (EzkBaseException);
// anything else (an assertion, a foreign exception, a sanitizer report, a
// hang, a huge allocation) is a finding. A dictionary that loads must also
// round-trip: written again at the current engine version it reads back
// equal and writes the same bytes; written for an old engine it either is
// refused with an engine error or reads back.
#include <cstdint>
#include <cstdio>
#include <vector>

#include "zkllStreams.h"
#include "zksdDataDictionary.h"
#include "zksdDefaultValues.h"
#include "zksdFilterEngineBase.h"
#include "zksdFilterEngineSimpleExpression.h"
#include "zksdFulltextDescriptors.h"
#include "zksdValidations.h"

namespace {

[[noreturn]] void Finding(const char* what) {
  std::fprintf(stderr, "dictionary_stream_fuzz: %s\n", what);
  __builtin_trap();
}

std::vector<uint8_t> Save(const TzkDataDictionary& dictionary, int engineVersion) {
  TzkMemoryStream stream;
  dictionary.SaveToStream(stream, engineVersion);
  const auto* first = static_cast<const uint8_t*>(stream.Memory());
  return std::vector<uint8_t>(first, first + stream.Size());
}

void Load(TzkDataDictionary& dictionary, const std::vector<uint8_t>& bytes) {
  TzkStaticMemoryStream stream(static_cast<const void*>(bytes.data()), static_cast<int64_t>(bytes.size()));
  dictionary.LoadFromStream(stream, "Fuzz");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zksdRegisterDataDictionary();
  zksdRegisterDefaultValues();
  zksdRegisterValidations();
  zksdRegisterFilterEngineBase();
  zksdRegisterFilterEngineSimpleExpression();
  zksdRegisterFulltextDescriptors();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TzkDataDictionary dictionary;
  try {
    TzkStaticMemoryStream stream(static_cast<const void*>(data), static_cast<int64_t>(size));
    dictionary.LoadFromStream(stream, "Fuzz");
  } catch (const EzkBaseException&) {
    // A clean refusal leaves the default dictionary.
    if (dictionary.GetFieldsDescriptor()->GetFieldCount() != 0 || dictionary.IsReadOnly()) {
      Finding("a failed load left a dictionary behind");
    }
    return 0;
  }

  std::vector<uint8_t> written;
  try {
    written = Save(dictionary, zkEngineVersion);
  } catch (const EzkBaseException& e) {
    std::fprintf(stderr, "%s\n", e.what());
    Finding("a loaded dictionary cannot be written");
  }
  TzkDataDictionary again;
  try {
    Load(again, written);
  } catch (const EzkBaseException& e) {
    std::fprintf(stderr, "%s\n", e.what());
    Finding("a written dictionary cannot be read");
  }
  if (!again.IsEqual(dictionary)) Finding("a written dictionary reads back different");
  if (Save(again, zkEngineVersion) != written) Finding("a written dictionary writes different bytes");
  // The tree form carries CurrentID; the flat form numbers the parts it
  // does not hold afresh on every load.
  if (dictionary.GetVersion() == 3 && again.GetCurrentID() != dictionary.GetCurrentID()) {
    Finding("CurrentID changed");
  }

  std::vector<uint8_t> old;
  try {
    old = Save(dictionary, 19000);
  } catch (const EzkBaseException&) {
    return 0;  // the old form cannot hold it
  }
  TzkDataDictionary flat;
  try {
    Load(flat, old);
  } catch (const EzkBaseException& e) {
    std::fprintf(stderr, "%s\n", e.what());
    Finding("a dictionary written for an old engine cannot be read");
  }
  return 0;
}
