/*
 * Runs every registered case in order and prints ok or FAIL for each, then a summary. A REQUIRE
 * abort ends only its own case, while any other exception is counted as one more failure.
 */
#include <cstdio>
#include <exception>

#include "harness.hpp"

int main() {
    int ran = 0;
    for (const harness::Case& c : harness::registry()) {
        const int before = harness::failures();
        try {
            c.fn();
        } catch (const harness::Abort&) {
        } catch (const std::exception& e) {
            harness::fail(__FILE__, __LINE__, std::string(c.name) + ": unexpected exception: " + e.what());
        } catch (...) {
            harness::fail(__FILE__, __LINE__, std::string(c.name) + ": unexpected non-standard exception");
        }
        ++ran;
        std::printf("%s %s\n", harness::failures() == before ? "ok  " : "FAIL", c.name);
    }
    std::printf("%d cases, %d failed checks\n", ran, harness::failures());
    // A run with no registered cases also exits 1, so an empty test binary does not pass.
    return harness::failures() == 0 && ran > 0 ? 0 : 1;
}
