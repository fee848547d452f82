#include "support/process.hpp"

namespace crateclashers::testing {

ChildResult run_program(const std::string &program, const std::vector<std::string> &arguments,
                        milliseconds timeout) {
    TempDir files;
    int status;
    {
        Process process(program, arguments, files.path(), files.path() + "/out",
                        files.path() + "/err");
        status = process.wait(timeout);
    }
    return {status, read_file(files.path() + "/out"), read_file(files.path() + "/err")};
}

}  // namespace crateclashers::testing
