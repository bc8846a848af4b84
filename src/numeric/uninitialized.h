// A vector whose resize leaves new doubles unwritten. Large work arrays that a
// pass on the package's threads fills anyway are then first written there, in
// parallel, rather than cleared by one thread (at K = 100 topics on 20 Newsgroups
// the minimiser's arrays alone are 475 MB).
#ifndef CORVANE_NUMERIC_UNINITIALIZED_H
#define CORVANE_NUMERIC_UNINITIALIZED_H

#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace numeric {

template <class T, class Base = std::allocator<T>>
class DefaultInitAllocator : public Base {
  using traits = std::allocator_traits<Base>;

 public:
  template <class U>
  struct rebind {
    using other = DefaultInitAllocator<U, typename traits::template rebind_alloc<U>>;
  };
  using Base::Base;
  DefaultInitAllocator() = default;
  template <class U, class B>
  explicit DefaultInitAllocator(const DefaultInitAllocator<U, B>& other) : Base(other) {}
  // Value-initialisation (what resize(n) asks for) becomes default-initialisation.
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible<U>::value) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    traits::construct(static_cast<Base&>(*this), p, std::forward<Args>(args)...);
  }
};

using UninitializedDoubles = std::vector<double, DefaultInitAllocator<double>>;

}  // namespace numeric

#endif
