/*
 * Exercises a doubly linked list that finds a handler by name and calls it with an id and a parser
 * pointer. The fixture gives each test a freshly initialised list and cleans it afterwards. The
 * handlers leave their traces in file-wide variables, from which a test sees whether one ran and
 * with what. After changes, names walks the links in both directions and checks them against tail
 * and size.
 */
#include "crateclashers/lists/arraylist.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace crateclashers {
namespace {

// The handlers are plain functions with no state of their own, so they record here. These
// variables outlive a test, which is why SetUp resets the counters.
int calls_one = 0;
int calls_two = 0;
int last_id = 0;
JsonParser *last_params = nullptr;

// The results 11 and 22 differ so that a caller can tell which handler ran.
int one(int id, JsonParser *params) {
    ++calls_one;
    last_id = id;
    last_params = params;
    return 11;
}
int two(int, JsonParser *) {
    ++calls_two;
    return 22;
}
// Gives the same -1 that a call on a missing name gives.
int fails(int, JsonParser *) {
    return -1;
}

class ArrayListTest : public ::testing::Test {
  protected:
    void SetUp() override {
        arraylist_ini(&list);
        calls_one = calls_two = 0;
        last_params = nullptr;
    }
    // Also runs after tests that emptied the list themselves, so cleaning an empty list has to
    // work.
    void TearDown() override { arraylist_clean(&list); }

    // Names from head to tail, checking every link in both directions.
    std::vector<std::string> names() const {
        std::vector<std::string> forward;
        const ArrayListNode *prev = nullptr;
        for (const ArrayListNode *n = list.head; n != nullptr; n = n->next) {
            EXPECT_EQ(n->prev, prev) << n->name;
            forward.emplace_back(n->name);
            prev = n;
        }
        // prev is now the last node visited, or null if the list is empty, and tail must be the
        // same.
        EXPECT_EQ(list.tail, prev);
        EXPECT_EQ(static_cast<int>(forward.size()), list.size);
        std::vector<std::string> backward;
        for (const ArrayListNode *n = list.tail; n != nullptr; n = n->prev) {
            backward.insert(backward.begin(), n->name);
        }
        EXPECT_EQ(forward, backward);
        return forward;
    }

    ArrayList list;
};

TEST_F(ArrayListTest, CallOnMissingNameGivesMinusOneAndCallsNothing) {
    EXPECT_EQ(arraylist_call(&list, "game", 1, nullptr), -1);
    arraylist_add(&list, "game", one);
    EXPECT_EQ(arraylist_call(&list, "other", 1, nullptr), -1);
    EXPECT_EQ(calls_one, 0);
}

TEST_F(ArrayListTest, CallPassesIdAndParametersAndReturnsTheResult) {
    arraylist_add(&list, "game", one);
    // The handler stores this pointer without reading through it, so any recognisable address will
    // do.
    auto *params = reinterpret_cast<JsonParser *>(&list);
    EXPECT_EQ(arraylist_call(&list, "game", 7, params), 11);
    EXPECT_EQ(last_id, 7);
    EXPECT_EQ(last_params, params);
    arraylist_add(&list, "bad", fails);
    EXPECT_EQ(arraylist_call(&list, "bad", 0, nullptr), -1);
}

TEST_F(ArrayListTest, AddingANameAgainReplacesItAndMovesItToTheTail) {
    arraylist_add(&list, "A", one);
    arraylist_add(&list, "B", two);
    // If the old node stayed, the names would be A, B, A, and a search from the head would still
    // find the first handler.
    ArrayListNode *node = arraylist_add(&list, "A", two);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node, list.tail);
    EXPECT_EQ(names(), (std::vector<std::string>{"B", "A"}));
    EXPECT_EQ(arraylist_call(&list, "A", 0, nullptr), 22);
    EXPECT_EQ(calls_one, 0);
}

TEST_F(ArrayListTest, NamesMatchOnlyAsAWholeByteString) {
    ArrayListNode *game = arraylist_add(&list, "game", one);
    ArrayListNode *games = arraylist_add(&list, "games", two);
    ArrayListNode *empty = arraylist_add(&list, "", two);
    EXPECT_EQ(arraylist_search(&list, "game"), game);
    EXPECT_EQ(arraylist_search(&list, "games"), games);
    EXPECT_EQ(arraylist_search(&list, ""), empty);
    for (const char *miss : {"gam", "gamez", "Game", "game "}) {
        EXPECT_EQ(arraylist_search(&list, miss), nullptr) << miss;
    }
    EXPECT_EQ(arraylist_remove(&list, ""), 1);
    EXPECT_EQ(names(), (std::vector<std::string>{"game", "games"}));
}

TEST_F(ArrayListTest, AddCopiesTheName) {
    char name[] = "move";
    arraylist_add(&list, name, one);
    // The buffer now reads "love"; a node that kept the caller's pointer would be found under that
    // name.
    name[0] = 'l';
    EXPECT_EQ(arraylist_search(&list, "love"), nullptr);
    EXPECT_NE(arraylist_search(&list, "move"), nullptr);
}

TEST_F(ArrayListTest, RemovingHeadMiddleAndTailKeepsLinksConsistent) {
    for (const char *n : {"a", "b", "c", "d", "e"})
        arraylist_add(&list, n, one);
    // A middle node, the head and the tail go in turn, since each needs different links mended.
    EXPECT_EQ(arraylist_remove(&list, "c"), 1);
    EXPECT_EQ(names(), (std::vector<std::string>{"a", "b", "d", "e"}));
    EXPECT_EQ(arraylist_remove(&list, "a"), 1);
    EXPECT_EQ(names(), (std::vector<std::string>{"b", "d", "e"}));
    EXPECT_EQ(arraylist_remove(&list, "e"), 1);
    EXPECT_EQ(names(), (std::vector<std::string>{"b", "d"}));
    EXPECT_EQ(arraylist_remove(&list, "zz"), 0);
    EXPECT_EQ(names(), (std::vector<std::string>{"b", "d"}));
    arraylist_delete(&list, arraylist_search(&list, "d"));
    // This removes the last node, so head and tail must both become null.
    arraylist_delete(&list, arraylist_search(&list, "b"));
    EXPECT_EQ(list.head, nullptr);
    EXPECT_EQ(list.tail, nullptr);
    EXPECT_EQ(list.size, 0);
}

TEST_F(ArrayListTest, DeleteOnEmptyListDoesNothing) {
    // This node belongs to no list; without a check for the empty list, size would drop to -1.
    ArrayListNode stray{};
    arraylist_delete(&list, &stray);
    EXPECT_EQ(list.size, 0);
    EXPECT_EQ(list.head, nullptr);
}

TEST_F(ArrayListTest, CleanEmptiesAndTheListStaysUsable) {
    arraylist_clean(&list);
    EXPECT_EQ(list.size, 0);
    for (const char *n : {"a", "b", "c"})
        arraylist_add(&list, n, one);
    arraylist_clean(&list);
    EXPECT_EQ(list.head, nullptr);
    EXPECT_EQ(list.tail, nullptr);
    EXPECT_EQ(list.size, 0);
    arraylist_add(&list, "again", two);
    EXPECT_EQ(names(), (std::vector<std::string>{"again"}));
    EXPECT_EQ(arraylist_call(&list, "again", 0, nullptr), 22);
}

}  // namespace
}  // namespace crateclashers
