// Ordered list of unique names with their request handlers. Reading calls
// (search, call) may run in many threads at once; changes need the list to
// themselves. The list reports nothing and writes no diagnostics.
#pragma once

namespace crateclashers {

struct JsonParser;

// A request handler: client id and the parsed parameters (null for a request
// without parameters); -1 means failure.
using RequestHandler = int (*)(int, JsonParser *);

struct ArrayListNode {
    char *name;  // the node's own heap copy
    RequestHandler callback;
    ArrayListNode *prev;
    ArrayListNode *next;
};

struct ArrayList {
    ArrayListNode *head;
    ArrayListNode *tail;
    int size;
};

// Makes list empty without releasing what it held.
void arraylist_ini(ArrayList *list);

// Registers callback under a copy of name at the tail, replacing and dropping
// a node of the same name. Returns the new node (owned by the list), or null
// when memory runs out; the list is then left exactly as it was.
ArrayListNode *arraylist_add(ArrayList *list, const char *name, RequestHandler callback);

// The node whose name equals name byte for byte, or null.
ArrayListNode *arraylist_search(ArrayList *list, const char *name);

// The result of the callback registered under name, called with id and
// params unchanged; -1 when no node holds name.
int arraylist_call(ArrayList *list, const char *name, int id, JsonParser *params);

// Unlinks and releases node, which must belong to list; nothing when empty.
void arraylist_delete(ArrayList *list, ArrayListNode *node);

// 1 when a node named name was removed, 0 when there was none.
int arraylist_remove(ArrayList *list, const char *name);

// Releases every node; the list is empty and usable afterwards.
void arraylist_clean(ArrayList *list);

}  // namespace crateclashers
