#include "crateclashers/driver/test.hpp"
#include "crateclashers/platform/process.hpp"

// The program lists the map files; its exit status is the listing's result.
int main() {
    // The listing's newlines go out as they are (Windows' text mode would
    // write "\r\n").
    crateclashers::platform::standard_streams_binary();
    return crateclashers::files();
}
