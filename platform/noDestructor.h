#pragma once

#include <new>
#include <utility>

namespace platform {

/// Holds a T whose destructor never runs, for a process-wide object that
/// threads still running while the process exits may use. Meant for a static
/// of a function: `static NoDestructor<Logger> logger; return *logger;`. The
/// object lives in the holder itself, not on the heap, and the holder's own
/// destructor is trivial, so nothing is registered to run at exit.
template <typename T>
class NoDestructor {
 public:
  template <typename... Args>
  explicit NoDestructor(Args&&... args) {
    new (storage_) T(std::forward<Args>(args)...);
  }
  NoDestructor(const NoDestructor&) = delete;
  NoDestructor& operator=(const NoDestructor&) = delete;

  T& operator*() { return *get(); }
  T* operator->() { return get(); }
  T* get() { return std::launder(reinterpret_cast<T*>(storage_)); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace platform
