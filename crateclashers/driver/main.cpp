#include "crateclashers/driver/test.hpp"

// The program lists the map files; its exit status is the listing's result.
int main() {
    return crateclashers::files();
}
