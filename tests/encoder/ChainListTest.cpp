// SPDX-License-Identifier: GPL-3.0-or-later
#include "encoder/ChainList.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace hibarune::test {
namespace {

// An entry that notes its own destruction, and a list that notes its hooks, both in one shared log.
struct TLog {
  std::vector<std::string> lines;
};

// Entries hold the log by reference and write to it from their destructor, so the log must outlive
// every entry.
class TNamedEntry : public TChainEntry {
 public:
  TNamedEntry(TLog& log, std::string name) : log_(log), name_(std::move(name)) {}
  // This body runs before the TChainEntry destructor, so for an entry deleted while linked the
  // "destroy" line comes before the list's "removing" line.
  ~TNamedEntry() override { log_.lines.push_back("destroy " + name_); }
  const std::string& Name() const { return name_; }

 private:
  TLog& log_;
  std::string name_;
};

class TLoggingList : public TChainList {
 public:
  TLoggingList(TLog& log, std::string name) : log_(log), name_(std::move(name)) {}
  ~TLoggingList() override { Clear(); }  // hooks of this class must run while it still exists

 protected:
  // Count() is read inside the hooks, which pins down when they run: the first entry added must
  // log 1, so it is already counted here.
  void Added(TChainEntry*) override { log_.lines.push_back(name_ + " added " + std::to_string(Count())); }
  // Only the TChainEntry part may be used here: during an entry's destruction the rest is gone.
  void Removing(TChainEntry*) override { log_.lines.push_back(name_ + " removing " + std::to_string(Count())); }

 private:
  TLog& log_;
  std::string name_;
};

// Checks every invariant of a list against the entries expected in it, in order.
void ExpectChain(const TChainList& list, const std::vector<TChainEntry*>& expected) {
  // A failed ASSERT leaves only this helper, not the test that called it; it also keeps the loop
  // below from comparing links when the counts differ.
  ASSERT_EQ(list.Count(), static_cast<std::int32_t>(expected.size()));
  if (expected.empty()) {
    EXPECT_EQ(list.First(), nullptr);
    EXPECT_EQ(list.Last(), nullptr);
    return;
  }
  EXPECT_EQ(list.First(), expected.front());
  EXPECT_EQ(list.Last(), expected.back());
  // Checking Prev as well as Next at each position catches a chain that is right in one direction
  // only. The ends must hold null.
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(expected[i]->Owner(), &list);
    EXPECT_EQ(expected[i]->Prev(), i == 0 ? nullptr : expected[i - 1]) << i;
    EXPECT_EQ(expected[i]->Next(), i + 1 == expected.size() ? nullptr : expected[i + 1]) << i;
  }
}

class ChainList : public testing::Test {
 protected:
  // Declared before the list so that it is destroyed after it: the list's destructor clears the
  // remaining entries, and they still write here.
  TLog log;
  TLoggingList list{log, "list"};
  TNamedEntry* Make(const std::string& name) { return new TNamedEntry(log, name); }
  // Returns the entries in list order with the log emptied, so a test sees only the lines it
  // causes itself. The list still owns them.
  std::vector<TChainEntry*> AddThree() {
    std::vector<TChainEntry*> e{Make("a"), Make("b"), Make("c")};
    for (auto* x : e) list.Add(x);
    log.lines.clear();
    return e;
  }
};

TEST_F(ChainList, AddingToAnEmptyListMakesFirstAndLast) {
  auto* a = Make("a");
  list.Add(a);
  ExpectChain(list, {a});
  EXPECT_EQ(log.lines, std::vector<std::string>{"list added 1"});
}

TEST_F(ChainList, RemovingTheOnlyEntryEmptiesTheList) {
  auto* a = Make("a");
  list.Add(a);
  list.Remove(a);
  ExpectChain(list, {});
  EXPECT_EQ(a->Owner(), nullptr);
  EXPECT_EQ(log.lines.back(), "list removing 1");  // still counted when the hook runs
  // Remove only unlinks, so from then on the test has to delete the entry itself.
  delete a;
}

TEST_F(ChainList, RemovingFirstMiddleOrLastRelinksTheNeighbours) {
  for (int which = 0; which < 3; ++which) {
    auto e = AddThree();
    list.Remove(e[which]);
    auto rest = e;
    // With which = 1 this leaves a and c, which must now be linked to each other.
    rest.erase(rest.begin() + which);
    ExpectChain(list, rest);
    // A removed entry keeps its last links until it is added again.
    EXPECT_EQ(e[which]->Prev(), which == 0 ? nullptr : e[which - 1]);
    EXPECT_EQ(e[which]->Next(), which == 2 ? nullptr : e[which + 1]);
    delete e[which];
    // Each round needs an empty list: with two entries left over, the next round would count 2 + 3
    // - 1 = 4 instead of 2.
    list.Clear();
  }
}

TEST_F(ChainList, RemoveWithAnEntryOfAnotherListChangesNothing) {
  TLoggingList other(log, "other");
  auto* a = Make("a");
  auto* b = Make("b");
  list.Add(a);
  other.Add(b);
  log.lines.clear();
  list.Remove(b);
  other.Remove(a);
  ExpectChain(list, {a});
  ExpectChain(other, {b});
  EXPECT_TRUE(log.lines.empty());
  auto* loose = Make("loose");
  list.Remove(loose);  // unlinked: left alone too
  EXPECT_TRUE(log.lines.empty());
  delete loose;
}

TEST_F(ChainList, DestroyingALinkedEntryTakesItOutAndAnUnlinkedOneTouchesNoList) {
  auto e = AddThree();
  delete e[1];
  ExpectChain(list, {e[0], e[2]});
  // The count is 3, not 2, because b is still counted while the hook runs.
  EXPECT_EQ(log.lines, (std::vector<std::string>{"destroy b", "list removing 3"}));
  log.lines.clear();
  delete Make("loose");
  EXPECT_EQ(log.lines, std::vector<std::string>{"destroy loose"});
}

TEST_F(ChainList, ClearDestroysOldestFirstAndRunsRemovingForEach) {
  AddThree();
  list.Clear();
  ExpectChain(list, {});
  EXPECT_EQ(log.lines, (std::vector<std::string>{"destroy a", "list removing 3", "destroy b", "list removing 2",
                                                 "destroy c", "list removing 1"}));
  log.lines.clear();
  list.Clear();
  EXPECT_TRUE(log.lines.empty());
}

TEST_F(ChainList, DetachedEntryCanJoinAnotherListAndBothStayConsistent) {
  TLoggingList other(log, "other");
  auto e = AddThree();
  auto* x = Make("x");
  other.Add(x);
  e[1]->Detach();
  EXPECT_EQ(e[1]->Owner(), nullptr);
  other.Add(e[1]);
  ExpectChain(list, {e[0], e[2]});
  ExpectChain(other, {x, e[1]});
  e[1]->Detach();
  e[1]->Detach();  // a second detach does nothing
  ExpectChain(other, {x});
  list.Add(e[1]);
  // Add appends, so b comes back behind c rather than in its old place.
  ExpectChain(list, {e[0], e[2], e[1]});
}

TEST_F(ChainList, AddFirstPutsAnEntryBackAtTheHead) {
  auto e = AddThree();
  e[0]->Detach();
  list.AddFirst(e[0]);
  // With a back at the head the order is a, b, c again, so the untouched vector is the expected
  // chain.
  ExpectChain(list, e);
  list.Clear();
  auto* a = Make("a");
  list.AddFirst(a);
  ExpectChain(list, {a});
}

TEST(ChainListDestructor, DestroysEveryLinkedEntry) {
  TLog log;
  {
    // The inner scope ends the list's life before the log is read.
    TLoggingList list(log, "list");
    list.Add(new TNamedEntry(log, "a"));
    list.Add(new TNamedEntry(log, "b"));
  }
  EXPECT_EQ(log.lines, (std::vector<std::string>{"list added 1", "list added 2", "destroy a", "list removing 2",
                                                 "destroy b", "list removing 1"}));
}

}  // namespace
}  // namespace hibarune::test
