// What the side-by-side programs (zkstoragebench, zkfulltextbench) share:
// the clock, failing a check, the median of runs, and the transaction
// manager of the benchmark folder.
#pragma once

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "zkseJournalEngine.h"
#include "zksrTransaction.h"

using TClock = std::chrono::steady_clock;

// A failed check or setup step: the program reports it and exits with 1.
[[noreturn]] inline void zkBenchFail(const std::string& what) { throw std::runtime_error(what); }

inline double zkBenchSeconds(TClock::time_point since) {
  return std::chrono::duration<double>(TClock::now() - since).count();
}

// The median of the runs (the upper one of an even count); 0 for none.
inline double zkBenchMedian(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The folder's transaction manager: every outer commit writes a journal
// of the process's journal class, as SQLite's rollback journal does.
class TzkBenchTransactionMgr : public TzkBaseTransactionMgr {
 public:
  TzkBenchTransactionMgr(TzkBufferManager& manager, std::string folder)
      : TzkBaseTransactionMgr(manager), folder_(std::move(folder)) {}
  std::unique_ptr<TzkBaseJournalEngine> CreateJournal(int64_t transactionNumber) override {
    return zkCreateJournalEngine(zkJournalFileName(folder_, transactionNumber));
  }

 private:
  std::string folder_;
};
