#pragma once
// The current object of a scope on one thread: while a ThreadScope<T> lives, code running on the
// same thread finds its object through ThreadScope<T>::Current() (null outside any scope); the
// enclosing scope's object applies again after it ends.
namespace vmwp {

template <class T>
class ThreadScope {
 public:
  explicit ThreadScope(T* value) : previous_(current_) { current_ = value; }
  ~ThreadScope() { current_ = previous_; }
  ThreadScope(const ThreadScope&) = delete;
  ThreadScope& operator=(const ThreadScope&) = delete;

  static T* Current() { return current_; }

 private:
  static inline thread_local T* current_ = nullptr;
  T* previous_;
};

}  // namespace vmwp
