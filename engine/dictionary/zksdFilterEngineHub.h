// Filter hubs: several filters acting as one, and the filter root of an
// owner (a server cursor) that combines the filters added to it.
//
// TzkFilterDescriptorHub is an ordered list of filter descriptors it owns;
// it has no stream form. TzkFilterEngineHub is an ordered list of member
// engines it owns: a buffer passes when every member passes it (members
// that are inactive pass everything), so a hub without members passes
// everything.
//
// Filter root (TzkFilterRoot)
//   The owner's top filter engine and the handles of its filters. The first
//   filter added becomes the top engine. When a second one comes, the top
//   engine is wrapped in a combining hub with the new one; later filters are
//   appended to that hub. A combining hub is one the root made: it carries
//   no handle of its own, so a hub that the caller added as one filter (it
//   has a handle) is wrapped like any other engine rather than having later
//   filters appended into it, and removing it never removes filters added
//   after it. Removing a member can leave one filter (it becomes the top
//   engine again) or none.
//
//   Handles are non-zero 32-bit ids counted per root; a handle is never
//   given to two live filters of one root, and a clone of the root keeps the
//   ids of its filters and its counter. Operations with an unknown handle
//   answer 10050 "Filter handle is invalid".
#pragma once

#include <memory>
#include <vector>

#include "zksdFilterDescriptorBase.h"
#include "zksdFilterEngineBase.h"

class TzkFilterDescriptorHub : public TzkBaseFilterDescriptor {
 public:
  ZK_CLASS_INFO(TClass)

  TzkFilterDescriptorHub();
  ~TzkFilterDescriptorHub() override;

  // Appends a descriptor; the hub owns it. Returns it.
  TzkBaseFilterDescriptor* AddFilter(std::unique_ptr<TzkBaseFilterDescriptor> descriptor);
  // Raises 9999 "Index out of bounds: %d" for a bad index.
  TzkBaseFilterDescriptor* GetFilter(int index) const;
  int GetFilterCount() const noexcept { return static_cast<int>(filters_.size()); }

 private:
  std::vector<std::unique_ptr<TzkBaseFilterDescriptor>> filters_;
};

class TzkFilterEngineHub : public TzkBaseFilterEngine {
 public:
  ZK_CLASS_INFO(TClass)

  // Without a descriptor the hub starts empty; with one (it must be a
  // TzkFilterDescriptorHub) it holds an engine for each of its descriptors,
  // in order, over `fieldsSource`.
  TzkFilterEngineHub(const TzkBaseFilterDescriptor* descriptor, IzkFieldsSource* fieldsSource);
  ~TzkFilterEngineHub() override;

  // A hub over the two engines, in that order, with engine1's fields source.
  // The engines are taken only when the hub exists (a failure leaves both
  // with the caller).
  static std::unique_ptr<TzkFilterEngineHub> CreateFromEngines(std::unique_ptr<TzkBaseFilterEngine>&& engine1,
                                                               std::unique_ptr<TzkBaseFilterEngine>&& engine2);
  // Appends a member; taken only when appended.
  void AddFilterEngine(std::unique_ptr<TzkBaseFilterEngine>&& engine);
  int GetMemberCount() const noexcept { return static_cast<int>(members_.size()); }
  TzkBaseFilterEngine* GetMember(int index) const;

  // Any member active.
  bool GetActive() const override;
  // A new hub of this class over `fieldsSource` holding each member's
  // clone (a member that answers no clone is left out); keeps the handle.
  std::unique_ptr<TzkBaseFilterEngine> Clone(IzkFieldsSource* fieldsSource) const override;
  // A descriptor hub of the members' descriptors.
  std::unique_ptr<TzkBaseFilterDescriptor> CreateDescriptor() const override;
  // Every member matches (stops at the first that does not).
  bool Match(const void* buffer) const override;
  // The hub's own handle removes the hub with all members; otherwise the
  // handle is looked up among the direct members (not inside nested hubs).
  // A removed member is freed; when one member is left `root` takes it and
  // the hub is freed, when none is left `root` becomes empty.
  [[nodiscard]] TzkErrorCode RemoveFilter(TzkFilterHandle handle, std::unique_ptr<TzkBaseFilterEngine>& root) override;
  // Handle 0 (or the hub's own handle) switches every member: the result of
  // the last member, 10050 without members. Another handle switches the
  // member (or nested member) that has it: 0, or 10050 when none has.
  [[nodiscard]] TzkErrorCode ActivateFilter(TzkFilterHandle handle) override;
  [[nodiscard]] TzkErrorCode DeactivateFilter(TzkFilterHandle handle) override;
  void Detach() override;
  bool HasActiveFilter() const override;
  bool HasInactiveFilter() const override;

 private:
  template <class Op>
  [[nodiscard]] TzkErrorCode SwitchMembers(TzkFilterHandle handle, Op op);

  std::vector<std::unique_ptr<TzkBaseFilterEngine>> members_;
};

// Whether `engine` or one of its (nested) members has the handle.
bool zkFilterTreeHasHandle(const TzkBaseFilterEngine* engine, TzkFilterHandle handle) noexcept;

class TzkFilterRoot {
 public:
  TzkFilterRoot();
  ~TzkFilterRoot();
  TzkFilterRoot(TzkFilterRoot&&) noexcept;
  TzkFilterRoot& operator=(TzkFilterRoot&&) noexcept;
  TzkFilterRoot(const TzkFilterRoot&) = delete;
  TzkFilterRoot& operator=(const TzkFilterRoot&) = delete;

  // Adds a filter engine (it keeps its Active flag) and returns its new
  // handle. On failure the root is unchanged and the engine is freed.
  TzkFilterHandle AddFilter(std::unique_ptr<TzkBaseFilterEngine> engine);
  // 0 or 10050.
  [[nodiscard]] TzkErrorCode RemoveFilter(TzkFilterHandle handle);
  // Handle 0: every filter. 0 or 10050 (also 10050 without filters).
  [[nodiscard]] TzkErrorCode ActivateFilter(TzkFilterHandle handle);
  [[nodiscard]] TzkErrorCode DeactivateFilter(TzkFilterHandle handle);
  // True without filters.
  bool Match(const void* buffer) const;
  bool HasActiveFilter() const;
  bool HasInactiveFilter() const;
  void Detach();
  // The filters cloned over `fieldsSource`, with the same handles.
  TzkFilterRoot Clone(IzkFieldsSource* fieldsSource) const;
  // Frees every filter; handles are not reused afterwards.
  void Clear() noexcept;

  // The top engine (a single engine or a hub); nullptr without filters.
  TzkBaseFilterEngine* Get() const noexcept { return root_.get(); }
  bool Empty() const noexcept { return !root_; }

 private:
  TzkFilterHandle NextHandle();
  bool IsCombiningHub() const noexcept;

  std::unique_ptr<TzkBaseFilterEngine> root_;
  TzkFilterHandle lastHandle_ = zkNoFilterHandle;
};
