/*
 * Goes through the names file_list finds in "map", releasing each name, each content and finally
 * the array with free.
 */
#include "driver/test.hpp"

#include <cstdio>
#include <cstdlib>

#include "util/file.hpp"

namespace crateclashers {

int files() {
    int count = 0;
    char **names = file_list("map", &count);
    if (count == -1)
        return 0;
    for (int i = 0; i < count; ++i) {
        printf("Name : %s\n", names[i]);
        char path[500];
        snprintf(path, sizeof path, "map/%s", names[i]);
        // A null content only skips the Content part; the listing goes on.
        if (char *content = file_get_content(path); content != nullptr) {
            printf("Content :\n%s\n", content);
            free(content);
        }
        free(names[i]);
    }
    free(names);
    return 1;
}

}  // namespace crateclashers
