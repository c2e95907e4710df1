// An intrusive doubly linked list: each element holds one ListLink per list
// it can be on, so linking and unlinking allocate nothing and cannot fail,
// and an element knows whether (and on which list) it is linked. Unlinking
// is written once, here.
//
// A zero-initialised ListLink is on no list and a zero-initialised List is
// empty (the connections that hold them are calloc'd). A List must not move
// while elements are on it: their links point at it.
#ifndef RAREROZ_INTRUSIVE_LIST_H
#define RAREROZ_INTRUSIVE_LIST_H

namespace rareroz {

template <typename T>
struct ListLink {
  T *prev;
  T *next;
  const void *list;  // the list it is on, or nullptr
};

// LinkOf gives an element's link for this list.
template <typename T, ListLink<T> &(*LinkOf)(T *)>
class List {
 public:
  T *First() const { return first_; }
  bool Empty() const { return first_ == nullptr; }
  static T *Next(T *e) { return LinkOf(e).next; }
  bool Contains(T *e) const { return LinkOf(e).list == this; }
  static bool Linked(T *e) { return LinkOf(e).list != nullptr; }

  void PushFront(T *e) {
    ListLink<T> &l = LinkOf(e);
    l.prev = nullptr;
    l.next = first_;
    l.list = this;
    if (first_ != nullptr) LinkOf(first_).prev = e;
    first_ = e;
    if (last_ == nullptr) last_ = e;
  }

  void PushBack(T *e) {
    ListLink<T> &l = LinkOf(e);
    l.prev = last_;
    l.next = nullptr;
    l.list = this;
    if (last_ != nullptr) LinkOf(last_).next = e;
    last_ = e;
    if (first_ == nullptr) first_ = e;
  }

  // Unlinks e, which must be on this list.
  void Remove(T *e) {
    ListLink<T> &l = LinkOf(e);
    if (l.prev != nullptr) {
      LinkOf(l.prev).next = l.next;
    } else {
      first_ = l.next;
    }
    if (l.next != nullptr) {
      LinkOf(l.next).prev = l.prev;
    } else {
      last_ = l.prev;
    }
    l.prev = l.next = nullptr;
    l.list = nullptr;
  }

  // Unlinks e from whichever list of this kind it is on, if any.
  static void Unlink(T *e) {
    const void *on = LinkOf(e).list;
    if (on != nullptr)
      const_cast<List *>(static_cast<const List *>(on))->Remove(e);
  }

  T *PopFront() {
    T *e = first_;
    if (e != nullptr) Remove(e);
    return e;
  }

 private:
  T *first_;
  T *last_;
};

}  // namespace rareroz

#endif  // RAREROZ_INTRUSIVE_LIST_H
