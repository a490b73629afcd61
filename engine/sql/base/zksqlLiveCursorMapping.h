// The mapping handler of live (updatable) query results.
//
// A live result is a mapping cursor (TzkServerMappingCursor) over the base
// table's cursor. Its handler translates records through two table
// proxies: the internal proxy over the base table's cursor and the external
// proxy over the result's layout. Both borrow their cursors (neither is
// ever closed by them). A record is translated by pointing the proxies'
// record buffers at the two records (SwapRecordBuffer), copying field by
// field through the field proxies, and restoring both buffers on every
// path, also when a copy throws.
//
// Field maps: internal-to-external and external-to-internal (-1 for a
// field without counterpart). BLOB fields copy their BLOB number, other
// fields their value (no truncation, the target's decimals applied).
// Computed columns of the result have a column calculator that evaluates
// an expression on the source record.
//
// No exception crosses the mapping-handler interface: a failure becomes an
// error code with its message parked (the mapping cursor's conversion).
// MapRecordFromSource has no result in the handler interface: its code is
// kept for LastFromSourceCode and the message stays parked.
//
// Threads: the mapping cursor's (one thread at a time).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "zkllVariant.h"
#include "zksrServerCursorMapping.h"

class TzkSqlTableProxy;

// Evaluates one computed column of a live result on a source record (the
// query layer's column calculator implements it).
class IzkSqlColumnCalculator {
 public:
  virtual ~IzkSqlColumnCalculator() = default;
  // Points the calculator at the raw source record and evaluates its
  // expression into `value`.
  virtual void Evaluate(const void* sourceRecord, TzkVariant& value) = 0;
};

class TzkSqlLiveCursorMappingHandler : public TzkBaseMappingHandler {
 public:
  // The handler's own dictionary is also its table descriptor; the creator
  // fills the layout, then the proxies, maps and calculators.
  explicit TzkSqlLiveCursorMappingHandler(std::unique_ptr<TzkDataDictionary> dictionary);
  ~TzkSqlLiveCursorMappingHandler() override;

  void SetProxies(std::unique_ptr<TzkSqlTableProxy> internal, std::unique_ptr<TzkSqlTableProxy> external);
  // Sizes: the internal and the external field counts.
  void SetFieldMaps(std::vector<int32_t> internalToExternal, std::vector<int32_t> externalToInternal);
  // nullptr: the column is a plain copy.
  void SetColumnCalculator(int32_t column, std::unique_ptr<IzkSqlColumnCalculator> calculator);

  TzkSqlTableProxy* InternalProxy() const noexcept { return internal_.get(); }
  TzkSqlTableProxy* ExternalProxy() const noexcept { return external_.get(); }

  // The external-to-internal entry.
  int32_t MapFieldToSource(int32_t field) const override;
  // The internal-to-external entry.
  int32_t MapFieldFromSource(int32_t sourceField) const override;
  // Mapped (external layout) into source (internal layout); an error code.
  [[nodiscard]] TzkErrorCode MapRecordToSource(const void* mapped, void* source) override;
  // Source into mapped, then the computed columns.
  void MapRecordFromSource(const void* source, void* mapped) override;
  // The code of the last MapRecordFromSource (0 after a success).
  TzkErrorCode LastFromSourceCode() const noexcept { return lastFromSourceCode_; }

 private:
  void CopyToSource();
  void CopyFromSource(const void* source);

  std::unique_ptr<TzkSqlTableProxy> internal_;
  std::unique_ptr<TzkSqlTableProxy> external_;
  std::vector<std::unique_ptr<IzkSqlColumnCalculator>> calculators_;
  std::vector<int32_t> internalToExternal_;
  std::vector<int32_t> externalToInternal_;
  TzkErrorCode lastFromSourceCode_ = 0;
};
