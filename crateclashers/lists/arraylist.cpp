/*
 * Keeps a doubly linked list of heap nodes, each owning its copy of a name. Lookups by name go
 * through find, which walks from the head, so their cost grows with the list. Removals go through
 * unlink, which keeps head, tail and size in step and frees the node.
 */
#include "crateclashers/lists/arraylist.hpp"

#include <cstdlib>
#include <cstring>

namespace crateclashers {

namespace {

ArrayListNode *find(ArrayList *list, const char *name) {
    for (ArrayListNode *node = list->head; node != nullptr; node = node->next) {
        if (strcmp(node->name, name) == 0)
            return node;
    }
    return nullptr;
}

// Joins the neighbours, or moves head or tail when node is at an end, then frees it; pointers to
// node or its name dangle afterwards.
void unlink(ArrayList *list, ArrayListNode *node) {
    ArrayListNode *prev = node->prev;
    ArrayListNode *next = node->next;
    if (prev != nullptr) {
        prev->next = next;
        if (next != nullptr) {
            next->prev = prev;
        } else {
            list->tail = prev;
        }
    } else if (next != nullptr) {
        next->prev = nullptr;
        list->head = next;
    } else {
        list->head = nullptr;
        list->tail = nullptr;
    }
    free(node->name);
    free(node);
    --list->size;
}

}  // namespace

void arraylist_ini(ArrayList *list) {
    list->head = nullptr;
    list->tail = nullptr;
    list->size = 0;
}

ArrayListNode *arraylist_add(ArrayList *list, const char *name, RequestHandler callback) {
    // Both allocations come first, so running out of memory leaves the list
    // (and an older node of the same name) untouched.
    const size_t length = strlen(name);
    // Zero-filled with one extra byte, so copying just length bytes leaves it terminated: "abc"
    // takes 4 bytes.
    char *copy = static_cast<char *>(calloc(length + 1, 1));
    if (copy == nullptr)
        return nullptr;
    auto *node = static_cast<ArrayListNode *>(malloc(sizeof(ArrayListNode)));
    if (node == nullptr) {
        free(copy);
        return nullptr;
    }
    memcpy(copy, name, length);

    // The copy is complete by now, so name may even point into the node freed here. A replaced
    // name moves to the tail.
    if (ArrayListNode *old = find(list, name); old != nullptr)
        unlink(list, old);

    node->name = copy;
    node->callback = callback;
    node->next = nullptr;
    node->prev = list->tail;
    if (list->tail == nullptr) {
        list->head = node;
    } else {
        list->tail->next = node;
    }
    list->tail = node;
    ++list->size;
    return node;
}

ArrayListNode *arraylist_search(ArrayList *list, const char *name) {
    return find(list, name);
}

int arraylist_call(ArrayList *list, const char *name, int id, JsonParser *params) {
    ArrayListNode *node = find(list, name);
    // A node with a null callback gives the same -1 as a missing name.
    if (node == nullptr || node->callback == nullptr)
        return -1;
    return node->callback(id, params);
}

void arraylist_delete(ArrayList *list, ArrayListNode *node) {
    if (list->head == nullptr)
        return;
    unlink(list, node);
}

int arraylist_remove(ArrayList *list, const char *name) {
    ArrayListNode *node = find(list, name);
    if (node == nullptr)
        return 0;
    unlink(list, node);
    return 1;
}

void arraylist_clean(ArrayList *list) {
    // Each unlink moves head to the next node, so the loop ends after the last.
    while (list->head != nullptr)
        unlink(list, list->head);
    list->head = nullptr;
    list->tail = nullptr;
    list->size = 0;
}

}  // namespace crateclashers
