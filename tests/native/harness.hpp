// A minimal test harness: TEST_CASE registers a function, CHECK records a failure with
// its location and keeps going, REQUIRE stops the current case. main() runs every case
// and exits non-zero if any check failed.
#pragma once

#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace harness {

// A registered test: the name printed with its result and the function main calls.
struct Case {
    const char* name;
    void (*fn)();
};

// A function-local static, so registrations made by static initializers in any translation unit
// find the vector already constructed, whatever order the files initialize in.
inline std::vector<Case>& registry() {
    static std::vector<Case> cases;
    return cases;
}

// Running total of failed checks over the whole run. main compares it before and after each case
// to tell whether that case failed.
inline int& failures() {
    static int count = 0;
    return count;
}

// Each TEST_CASE defines one static Register, whose constructor appends to the registry before
// main starts. Cases run in registration order.
struct Register {
    Register(const char* name, void (*fn)()) { registry().push_back({name, fn}); }
};

// Thrown by REQUIRE and swallowed by main, so the current case ends without being reported as an
// unexpected exception.
struct Abort {};

// Counts the failure and prints file:line and the message to stderr. It does not stop the case;
// REQUIRE throws after calling it.
inline void fail(const char* file, int line, const std::string& what) {
    ++failures();
    std::fprintf(stderr, "%s:%d: FAILED: %s\n", file, line, what.c_str());
}

// Context printed with every failure inside a loop over a table of cases.
inline std::vector<std::string>& context() {
    // Labels pushed by live Scope objects, innermost last.
    static std::vector<std::string> stack;
    return stack;
}

// Streams its arguments into one label and pops it on destruction, so failures inside a loop
// iteration are tagged. E.g. Scope("n=", 7) pushes "n=7". Block scoping ends scopes in reverse
// order, which the pop relies on.
struct Scope {
    template <class... Parts>
    explicit Scope(const Parts&... parts) {
        std::ostringstream out;
        ((out << parts), ...);
        context().push_back(out.str());
    }
    ~Scope() { context().pop_back(); }
};

// Appends the active labels from outermost to innermost. E.g. "x == y" becomes "x == y  [n=7]".
inline std::string with_context(std::string what) {
    for (const std::string& c : context()) what += "  [" + c + "]";
    return what;
}

// Bit-level equality that also treats two NaNs as equal: the kernels promise exact
// scores where the inputs make the arithmetic exact.
inline bool same_double(double a, double b) {
    // NaN never compares equal under ==, hence the separate test. Any two NaNs match, whatever
    // their payloads.
    if (std::isnan(a) && std::isnan(b)) return true;
    // == alone treats 0.0 and -0.0 as equal; the signbit comparison tells them apart.
    return a == b && std::signbit(a) == std::signbit(b);
}

}  // namespace harness

// The extra level lets __LINE__ expand to its number before pasting. Pasting it directly would
// give test_fn___LINE__ on every line.
#define HARNESS_CAT2(a, b) a##b
#define HARNESS_CAT(a, b) HARNESS_CAT2(a, b)

// Declares a function and a registrar named after the current line, then opens that function's
// definition so the braces after TEST_CASE(name) become its body. Two TEST_CASEs on one line of a
// file would clash.
#define TEST_CASE(name)                                                          \
    static void HARNESS_CAT(test_fn_, __LINE__)();                                \
    static const harness::Register HARNESS_CAT(test_reg_, __LINE__)(name,          \
                                                                     HARNESS_CAT(test_fn_, __LINE__)); \
    static void HARNESS_CAT(test_fn_, __LINE__)()

// The do/while(0) wrapper makes the macro a single statement that takes a semicolon and nests
// correctly under an unbraced if/else.
#define CHECK(cond)                                                                       \
    do {                                                                                  \
        if (!(cond)) harness::fail(__FILE__, __LINE__, harness::with_context(#cond));     \
    } while (0)

#define REQUIRE(cond)                                                                     \
    do {                                                                                  \
        if (!(cond)) {                                                                    \
            harness::fail(__FILE__, __LINE__, harness::with_context(#cond));              \
            throw harness::Abort{};                                                       \
        }                                                                                 \
    } while (0)

// Binds each operand once, so expressions with side effects run a single time. Both values must
// support == and streaming with <<.
#define CHECK_EQ(a, b)                                                                    \
    do {                                                                                  \
        const auto& harness_a = (a);                                                      \
        const auto& harness_b = (b);                                                      \
        if (!(harness_a == harness_b)) {                                                  \
            std::ostringstream harness_out;                                               \
            harness_out << #a " == " #b " (" << harness_a << " vs " << harness_b << ")";  \
            harness::fail(__FILE__, __LINE__, harness::with_context(harness_out.str()));  \
        }                                                                                 \
    } while (0)

// Negating <= makes a NaN difference fail, which a plain > tol test would let through. A precision
// of 17 digits prints distinct doubles distinctly.
#define CHECK_NEAR(a, b, tol)                                                             \
    do {                                                                                  \
        const double harness_a = (a), harness_b = (b);                                    \
        if (!(std::fabs(harness_a - harness_b) <= (tol))) {                               \
            std::ostringstream harness_out;                                               \
            harness_out.precision(17);                                                    \
            harness_out << #a " ~= " #b " (" << harness_a << " vs " << harness_b << ")";  \
            harness::fail(__FILE__, __LINE__, harness::with_context(harness_out.str()));  \
        }                                                                                 \
    } while (0)

// Another exception type is caught and counted as a failure, and so is no exception at all.
#define CHECK_THROWS_AS(expr, type)                                                       \
    do {                                                                                  \
        bool harness_caught = false;                                                      \
        try {                                                                             \
            (void)(expr);                                                                 \
        } catch (const type&) {                                                           \
            harness_caught = true;                                                        \
        } catch (...) {                                                                   \
        }                                                                                 \
        if (!harness_caught)                                                              \
            harness::fail(__FILE__, __LINE__, harness::with_context(#expr " throws " #type)); \
    } while (0)
