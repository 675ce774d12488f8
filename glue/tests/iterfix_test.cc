// Tests of the observer array base's iterator adjustments, directly and as the
// typed observer array uses them while elements change under live iterators.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "qxTObserverArray.h"
#include "qxTObserverArray_base.h"

namespace {

// Opens up the protected adjustment methods so that they can be tested on bare positions, with no
// elements behind them.
class BareArray : public qxTObserverArray_base {
 public:
  using qxTObserverArray_base::AdjustIterators;
  using qxTObserverArray_base::ClearIterators;
  class Iter : public Iterator_base {
   public:
    // Links itself in as the new head, with the old head as its next. Nothing unlinks it, so once
    // an Iter is destroyed its array must not be adjusted or cleared again.
    Iter(BareArray& a, PRUint32 pos) : Iterator_base(pos, a.mIterators) { a.mIterators = this; }
    PRUint32 pos() const { return mPosition; }
  };
};

std::vector<PRUint32> Positions(const std::vector<std::unique_ptr<BareArray::Iter>>& iters) {
  std::vector<PRUint32> out;
  for (const auto& it : iters) out.push_back(it->pos());
  return out;
}

TEST(IterFix, AdjustIterators) {
  struct Case {
    std::vector<PRUint32> start;
    PRUint32 modPos;
    PRInt32 adjustment;
    std::vector<PRUint32> expected;
  };
  // Only positions strictly greater than modPos move: at 3 by -1, position 7 becomes 6 while 3
  // stays. In the wrap rows 0xFFFFFFFF + 1 gives 0, and 5 - 6 gives 0xFFFFFFFF.
  const Case cases[] = {
      {{2, 3, 7}, 3, -1, {2, 3, 6}},
      {{2, 3, 7}, 3, 1, {2, 3, 8}},
      {{2, 3, 7}, 1, -2, {0, 1, 5}},
      {{2, 3, 7}, 0xFFFFFFFF, 5, {2, 3, 7}},     // nothing lies beyond the last index
      {{0, 0xFFFFFFFF}, 0xFFFFFFFE, 1, {0, 0}},  // 32-bit wrap upward
      {{5}, 0, -6, {0xFFFFFFFF}},                // and downward
      {{4, 4, 4}, 3, 0, {4, 4, 4}},
  };
  for (const Case& c : cases) {
    BareArray array;
    std::vector<std::unique_ptr<BareArray::Iter>> iters;
    // Each iterator has its own heap allocation because the array's list holds raw pointers to it;
    // stored by value, they would move when the vector grows.
    for (PRUint32 p : c.start) iters.emplace_back(new BareArray::Iter(array, p));
    array.AdjustIterators(c.modPos, c.adjustment);
    EXPECT_EQ(Positions(iters), c.expected) << "at " << c.modPos << " by " << c.adjustment;
    array.ClearIterators();
    EXPECT_EQ(Positions(iters), std::vector<PRUint32>(c.start.size(), 0));
  }
  BareArray empty;
  empty.AdjustIterators(0, 1);  // no live iterators: nothing to do
  empty.ClearIterators();
}

enum Op { kRemoveAt, kInsertAt, kAppend, kClear };
// One change to make during a walk. It is triggered by the value returned, not by an index, so the
// values in a case should be distinct. Removal ignores value, append ignores index, and clear
// ignores both.
struct Step {
  int whenVisiting;  // value just returned by the iterator
  Op op;
  PRUint32 index;
  int value;
};
struct WalkCase {
  const char* name;
  std::vector<int> start;
  std::vector<Step> steps;
  std::vector<int> visited;
  std::vector<int> after;
};

void Apply(qxTObserverArray<int>& array, const Step& s) {
  switch (s.op) {
    case kRemoveAt:
      array.RemoveElementAt(s.index);
      break;
    case kInsertAt:
      array.InsertElementAt(s.index, s.value);
      break;
    case kAppend:
      array.AppendElement(s.value);
      break;
    case kClear:
      array.Clear();
      break;
  }
}

std::vector<int> Contents(const qxTObserverArray<int>& array) {
  std::vector<int> out;
  for (PRUint32 i = 0; i < array.Length(); ++i) out.push_back(array.ElementAt(i));
  return out;
}

// Fills an array, walks it with the given iterator type and compares both the values returned and
// the final contents. Changes are made between one GetNext and the following HasMore, when the
// iterator's position has to be corrected for the walk to continue properly.
template <class Iterator>
void Walk(const WalkCase& c) {
  SCOPED_TRACE(c.name);
  qxTObserverArray<int> array;
  for (int v : c.start) array.AppendElement(v);
  std::vector<int> visited;
  {
    Iterator it(array);
    // The cap turns a walk that never ends into a failed comparison instead of a hang.
    while (it.HasMore() && visited.size() < 100) {
      int v = it.GetNext();
      visited.push_back(v);
      // Steps waiting for the same value run in the order listed, so a case can clear the array
      // and then append to it within one visit.
      for (const Step& s : c.steps)
        if (s.whenVisiting == v) Apply(array, s);
    }
  }
  EXPECT_EQ(visited, c.visited);
  EXPECT_EQ(Contents(array), c.after);
}

TEST(IterFix, ForwardIteratorFollowsChanges) {
  const std::vector<int> base = {0, 1, 2, 3, 4, 5};
  // After returning 2 the position is 3. Removing index 2 moves it to 2, where value 3 now lies;
  // inserting at 3 leaves it alone, since 3 is not beyond 3, so 100 comes next. Clearing sets it
  // to 0, so the 9 appended there is still visited. In the last case four removals at index 0 take
  // the position from 4 to 0, where value 4 now lies.
  const WalkCase cases[] = {
      {"unchanged", base, {}, base, base},
      {"remove the element just visited", base, {{2, kRemoveAt, 2, 0}}, base, {0, 1, 3, 4, 5}},
      {"remove an earlier element", base, {{3, kRemoveAt, 0, 0}}, base, {1, 2, 3, 4, 5}},
      {"remove the next element", base, {{1, kRemoveAt, 2, 0}}, {0, 1, 3, 4, 5}, {0, 1, 3, 4, 5}},
      {"remove a later element", base, {{1, kRemoveAt, 4, 0}}, {0, 1, 2, 3, 5}, {0, 1, 2, 3, 5}},
      {"insert behind", base, {{2, kInsertAt, 0, 100}}, base, {100, 0, 1, 2, 3, 4, 5}},
      {"insert at the position: visited next",
       base,
       {{2, kInsertAt, 3, 100}},
       {0, 1, 2, 100, 3, 4, 5},
       {0, 1, 2, 100, 3, 4, 5}},
      {"insert ahead",
       base,
       {{0, kInsertAt, 4, 100}},
       {0, 1, 2, 3, 100, 4, 5},
       {0, 1, 2, 3, 100, 4, 5}},
      {"append while walking",
       base,
       {{5, kAppend, 0, 6}, {6, kAppend, 0, 7}},
       {0, 1, 2, 3, 4, 5, 6, 7},
       {0, 1, 2, 3, 4, 5, 6, 7}},
      {"clear, then append", base, {{2, kClear, 0, 0}, {2, kAppend, 0, 9}}, {0, 1, 2, 9}, {9}},
      {"remove everything visited so far",
       base,
       {{3, kRemoveAt, 0, 0}, {3, kRemoveAt, 0, 0}, {3, kRemoveAt, 0, 0}, {3, kRemoveAt, 0, 0}},
       base,
       {4, 5}},
  };
  for (const WalkCase& c : cases) Walk<qxTObserverArray<int>::ForwardIterator>(c);
}

TEST(IterFix, EndLimitedIteratorStopsAtTheOldEnd) {
  const std::vector<int> base = {0, 1, 2};
  // The end shifts as a live position does. It starts at 3: an append at index 3 is not before it
  // and leaves it there, while an insertion at 1 makes it 4. Removing index 1 makes it 2, so the 8
  // then appended at index 2 stays outside the walk.
  const WalkCase cases[] = {
      {"appended elements are not visited", base, {{0, kAppend, 0, 7}}, base, {0, 1, 2, 7}},
      {"an element inserted before the end is",
       base,
       {{0, kInsertAt, 1, 7}},
       {0, 7, 1, 2},
       {0, 7, 1, 2}},
      {"removal moves the end too",
       base,
       {{0, kRemoveAt, 1, 0}, {0, kAppend, 0, 8}},
       {0, 2},
       {0, 2, 8}},
  };
  for (const WalkCase& c : cases) Walk<qxTObserverArray<int>::EndLimitedIterator>(c);
}

TEST(IterFix, BackwardIteratorFollowsChanges) {
  const std::vector<int> base = {0, 1, 2, 3, 4};
  // Walking backward, the position is the index of the element just returned, and the next one
  // lies just below it. After value 3, removing index 3 leaves the position at 3 and value 2
  // follows; removing index 2 lowers it to 2 and value 1 follows. Inserting at 1 raises it to 4,
  // so value 2 is still next and the new 9 is met later.
  const WalkCase cases[] = {
      {"unchanged", base, {}, {4, 3, 2, 1, 0}, base},
      {"remove the element just visited",
       base,
       {{3, kRemoveAt, 3, 0}},
       {4, 3, 2, 1, 0},
       {0, 1, 2, 4}},
      {"remove the next element", base, {{3, kRemoveAt, 2, 0}}, {4, 3, 1, 0}, {0, 1, 3, 4}},
      {"append behind the walk", base, {{3, kAppend, 0, 9}}, {4, 3, 2, 1, 0}, {0, 1, 2, 3, 4, 9}},
      {"insert ahead of the walk",
       base,
       {{3, kInsertAt, 1, 9}},
       {4, 3, 2, 1, 9, 0},
       {0, 9, 1, 2, 3, 4}},
  };
  for (const WalkCase& c : cases) Walk<qxTObserverArray<int>::BackwardIterator>(c);
}

TEST(IterFix, NestedIteratorsAllStayInStep) {
  qxTObserverArray<int> array;
  for (int v : {0, 1, 2, 3, 4, 5}) array.AppendElement(v);
  std::vector<int> outer, inner;
  qxTObserverArray<int>::ForwardIterator a(array);
  while (a.HasMore()) {
    int v = a.GetNext();
    outer.push_back(v);
    if (v == 1) {
      // Both iterators stand at 2 here. Once b has returned 3 it is at 4; removing value 2 at
      // index 2 moves b to 3 but leaves a at 2. After b returns 4 it is at 4 again, and the
      // insertion at 0 moves b to 5 and a to 3. Thus b ends with 5, and a goes on with 3.
      qxTObserverArray<int>::ForwardIterator b(array, 2);
      while (b.HasMore()) {
        int w = b.GetNext();
        inner.push_back(w);
        if (w == 3) array.RemoveElement(2);         // behind b, ahead of a
        if (w == 4) array.InsertElementAt(0, 100);  // behind both
      }
    }
  }
  EXPECT_EQ(outer, (std::vector<int>{0, 1, 3, 4, 5}));
  EXPECT_EQ(inner, (std::vector<int>{2, 3, 4, 5}));
  EXPECT_EQ(Contents(array), (std::vector<int>{100, 0, 1, 3, 4, 5}));
}

TEST(IterFix, EndedIteratorsLeaveTheListInAnyOrder) {
  qxTObserverArray<int> array;
  for (int v : {0, 1, 2, 3}) array.AppendElement(v);
  // Held by pointer so that the test picks the order in which they end; plain locals would end
  // newest first, each time at the head of the list.
  auto first = std::make_unique<qxTObserverArray<int>::ForwardIterator>(array, 1);
  auto second = std::make_unique<qxTObserverArray<int>::ForwardIterator>(array, 2);
  auto third = std::make_unique<qxTObserverArray<int>::ForwardIterator>(array, 3);
  second.reset();  // from the middle of the list
  // The walk over the list gets from third to first only if ending second joined its neighbours.
  // Both positions lie beyond 0, so 1 becomes 0 and 3 becomes 2.
  array.RemoveElementAt(0);
  EXPECT_EQ(first->Position(), 0u);
  EXPECT_EQ(third->Position(), 2u);
  third.reset();  // the head
  first.reset();
  array.InsertElementAt(0, 5);  // no live iterator left to touch
  array.Clear();
  EXPECT_TRUE(array.IsEmpty());
}

}  // namespace
