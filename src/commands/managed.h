// Managed states: the registries and settings the set-up hook registers and
// commands receive injected, looked up by type.
#pragma once
#include <memory>
#include <stdexcept>
#include <typeindex>
#include <unordered_map>

namespace tarvilo {

class ManagedStates {
 public:
  template <class T>
  void manage(std::shared_ptr<T> state) {
    states_[std::type_index(typeid(T))] = std::move(state);
  }
  template <class T>
  T& get() const {
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) throw std::logic_error(std::string("managed state missing: ") + typeid(T).name());
    return *static_cast<T*>(it->second.get());
  }
  template <class T>
  bool has() const {
    return states_.count(std::type_index(typeid(T))) != 0;
  }

 private:
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace tarvilo
