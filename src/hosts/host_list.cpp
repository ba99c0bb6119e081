#include <mutex>
#include <utility>

#include "hosts/manager.h"

namespace vmwp::hosts {
namespace {

std::mutex& ListMutex() {
  static std::mutex mu;
  return mu;
}

HostList& ListSlot() {
  static HostList list = std::make_shared<const std::vector<model::Host>>();
  return list;
}

}  // namespace

HostList CurrentHostList() {
  std::lock_guard lock(ListMutex());
  return ListSlot();
}

void ReplaceHostList(std::vector<model::Host> list) {
  auto next = std::make_shared<const std::vector<model::Host>>(std::move(list));
  std::lock_guard lock(ListMutex());
  ListSlot().swap(next);
}  // the previous list is released outside the lock when `next` goes

}  // namespace vmwp::hosts
