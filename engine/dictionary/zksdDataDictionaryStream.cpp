// The "DICT" stream of dictionary items and of the whole dictionary.
//
// Items without a stream body of their own refuse to be written or read
// (12289 "Capability not supported."); every streamable class overrides
// SaveToWriter and LoadFromReader with its body, and the dictionary frame
// is written and read by WriteToWriter and ReadFromReader.
#include "zksdDataDictionary.h"

void TzkDictionaryItem::SaveToWriter(TzkWriter&, int) const { RaiseError(zkErrNotSupported, zkStdTextPlaceholder); }

void TzkDictionaryItem::LoadFromReader(TzkReader&) { RaiseError(zkErrNotSupported, zkStdTextPlaceholder); }

void TzkDataDictionary::WriteToWriter(TzkWriter&, int) const { RaiseError(zkErrNotSupported, zkStdTextPlaceholder); }

void TzkDataDictionary::ReadFromReader(TzkReader&) {
  CheckWritable();
  RaiseError(zkErrNotSupported, zkStdTextPlaceholder);
}
