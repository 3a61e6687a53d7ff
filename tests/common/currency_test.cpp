/*
 * Checks how Currency values behave for each unit: construction versus assignment of negative
 * zero, zero and equality judged at the unit's precision, the text and JSON forms, and the copy
 * returned by +=. It also checks that ThreadSafeObject holds a recursive mutex for as long as it
 * lives. Most tests put their inputs in a vector of cases, check each in a loop and print the
 * inputs when one fails.
 */
#include "framework/common/currency.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "framework/common/thread_safe_object.hpp"

namespace {

using namespace zelto::currency;
using zelto::commons::to_string_with_precision;

constexpr double inf = std::numeric_limits<double>::infinity();
const double nan = std::numeric_limits<double>::quiet_NaN();

TEST(Currency, ZeroAndSign) {
    // Construction from -0.0 gives positive zero, but assignment keeps the sign bit. Both still
    // count as zero.
    const Currency<USD> made(-0.0);
    EXPECT_FALSE(std::signbit(made.value));
    Currency<USD> assigned;
    assigned = -0.0;
    EXPECT_TRUE(std::signbit(assigned.value));
    EXPECT_TRUE(made.isZero());
    EXPECT_TRUE(assigned.isZero());
    // For USD, magnitudes below half a cent count as zero whatever their sign: 0.004 does, 0.005
    // does not.
    EXPECT_TRUE(Currency<USD>(0.004).isZero());
    EXPECT_FALSE(Currency<USD>(0.005).isZero());
    EXPECT_TRUE(Currency<USD>(-0.004).isZero());
    // NaN is neither zero nor a valid number, and the value keeps the NaN rather than replacing
    // it.
    EXPECT_FALSE(Currency<USD>(nan).isZero());
    EXPECT_FALSE(Currency<USD>(inf).isZero());
    EXPECT_TRUE(Currency<USD>(inf).isNotZero());
    // isInfinity holds for negative infinity as well.
    EXPECT_TRUE(Currency<USD>(-inf).isInfinity());
    EXPECT_FALSE(Currency<USD>(nan).isValidNumber());
    EXPECT_TRUE(std::isnan(Currency<USD>(nan).value));
}

TEST(Currency, EqualityTable) {
    struct Case {
        double a, b;
        bool usd_equal;
    };
    // USD values less than a cent apart compare equal: 1.004 and 1.009 differ by 0.005 and are
    // equal, while 0.5 and 0.51 differ by a cent and are not. NaN equals NaN, infinities equal
    // only the same sign, and no finite value equals one. Large values still equal themselves,
    // including 9.3e16, whose hundredfold exceeds the signed 64-bit range.
    const std::vector<Case> cases{
        {1.004, 1.009, true}, {0.5, 0.501, true},   {0.5, 0.51, false},    {-1.004, -1.009, true}, {nan, nan, true},
        {nan, 0.0, false},    {0.0, nan, false},    {inf, inf, true},      {inf, -inf, false},     {inf, 1e300, false},
        {-inf, -inf, true},   {1e300, 1e300, true}, {1e300, 2e300, false}, {9.3e16, 9.3e16, true},
    };
    for (const auto& c : cases) {
        // The right side is compared both as a plain double and as a Currency, and the two forms
        // must agree.
        EXPECT_EQ(Currency<USD>(c.a) == c.b, c.usd_equal) << c.a << " vs " << c.b;
        EXPECT_EQ(Currency<USD>(c.a) == Currency<USD>(c.b), c.usd_equal) << c.a << " vs " << c.b;
    }
    // Eight decimals tell apart what two do not.
    EXPECT_FALSE(Currency<ASSET>(1.004) == 1.009);
}

TEST(Currency, TextsTable) {
    struct Case {
        std::string actual, expected;
    };
    // USD prints two decimals and the other units eight; as_string(true) appends a unit label. A
    // precision of -1 means the unit's own precision, either infinity prints as unsigned
    // "Infinity", and JSON holds the value as a quoted string.
    const std::vector<Case> cases{
        {std::string(Currency<ASSET>(1.5)), "1.50000000"},
        {Currency<ASSET>(1.5).as_string(true), "1.50000000 NTN"},
        {Currency<USD>(1234.5).as_string(true), "1234.50 USD"},
        {Currency<PERCENT>(0.5).as_string(true), "0.50000000 %"},
        {Currency<PTS>(2).as_string(true), "2.00000000 PTS"},
        {to_string_with_precision(Currency<USD>(-inf), -1, false), "Infinity"},
        {to_string_with_precision(Currency<USD>(inf), 2, false), "Infinity"},
        {to_string_with_precision(Currency<USD>(2.5), -1, false), "2.50"},
        {to_string_with_precision(Currency<USD>(2.5), 3, false), "2.500"},
        {to_string_with_precision(Currency<PERCENT>(0.5), -1, false), "0.50000000"},
        {nlohmann::json(Currency<USD>(3)).dump(), "\"3.00\""},
    };
    for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected);
}

TEST(Currency, MoneyTextForms) {
    struct Case {
        const char* name;
        std::string own, fixed;  // MoneyText::own, and MoneyText::fixed with eight decimals
        std::string expected_own, expected_fixed;
    };
    // Builds one case, computing both the own text and the eight-decimal fixed text of the same
    // CONT value.
    auto row = [](const char* name, Currency<CONT> c, std::string own, std::string fixed) {
        return Case{name, MoneyText::own(c), MoneyText::fixed(c, 8), std::move(own), std::move(fixed)};
    };
    // Signed NaN and signed zero are made by assignment, because construction clears the sign of
    // zero (see ZeroAndSign).
    Currency<CONT> negative_nan;
    negative_nan = -nan;
    Currency<CONT> negative_zero;
    negative_zero = -0.0;
    // The own form writes NaN and infinity in lowercase with their sign, while fixed writes
    // "Infinity" for both infinities yet keeps "-nan". USD's own form keeps two decimals even
    // though fixed forces eight.
    const std::vector<Case> cases{
        row("one half", 0.5, "0.50000000", "0.50000000"),
        row("rounded to eight", 0.123456789, "0.12345679", "0.12345679"),
        row("negative", -2.0, "-2.00000000", "-2.00000000"),
        row("quiet NaN", nan, "nan", "nan"),
        row("NaN with the sign bit", negative_nan, "-nan", "-nan"),
        row("infinity", inf, "inf", "Infinity"),
        row("negative infinity", -inf, "-inf", "Infinity"),
        row("negative zero", negative_zero, "-0.00000000", "-0.00000000"),
        {"USD keeps its two decimals", MoneyText::own(Currency<USD>(1.5)), MoneyText::fixed(Currency<USD>(1.5), 8),
         "1.50", "1.50000000"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.own, c.expected_own) << c.name;
        EXPECT_EQ(c.fixed, c.expected_fixed) << c.name;
    }
}

TEST(Currency, AddReturnsASeparateCopyAndAssignmentKeepsUnit) {
    Currency<USD> left(1.0);
    // += returns a copy, not a reference, so changing the copy leaves left at 3.0.
    auto copy = (left += Currency<USD>(2.0));
    EXPECT_DOUBLE_EQ(left.value, 3.0);
    copy = 10.0;
    EXPECT_DOUBLE_EQ(left.value, 3.0);

    Currency<USD> target;
    // Assigning a Currency keeps the target's unit: precision 2 and scale 100 (10 to the
    // precision). ASSET's eight decimals give a scale of 100000000.
    target = Currency<USD>(4.25);
    EXPECT_EQ(target.precision(), 2);
    EXPECT_EQ(target.scale, 100);
    EXPECT_EQ(Currency<ASSET>().scale, 100000000);
    // Construction from a pointer takes the pointed-to value.
    const Currency<USD> from_pointer(&target);
    EXPECT_DOUBLE_EQ(from_pointer.value, 4.25);
}

TEST(ThreadSafeObject, HoldsTheLockForItsLifetime) {
    std::recursive_mutex mutex;
    int guarded = 0;
    int released = 0;
    {
        // The view locks the mutex for its whole lifetime and calls its callback once when it
        // ends. The nested view passes nullptr, so released counts only this view.
        zelto::ThreadSafeObject<int> view(&mutex, &guarded, [&] { ++released; });
        *view.object = 5;
        // The owner's thread may take a second view while holding one.
        zelto::ThreadSafeObject<int> nested(&mutex, &guarded, nullptr);
        bool other_got_it = true;
        // A recursive mutex held by this thread refuses try_lock from any other thread.
        std::thread other([&] {
            other_got_it = mutex.try_lock();
            if (other_got_it) mutex.unlock();
        });
        other.join();
        EXPECT_FALSE(other_got_it);
    }
    // The callback ran once, and the write made through the view reached the guarded int.
    EXPECT_EQ(released, 1);
    EXPECT_EQ(guarded, 5);
    bool free_again = false;
    // Both views unlocked as often as they locked, so another thread can take the mutex again.
    std::thread other([&] {
        free_again = mutex.try_lock();
        if (free_again) mutex.unlock();
    });
    other.join();
    EXPECT_TRUE(free_again);
}

}  // namespace
