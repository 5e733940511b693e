#include "core/base/case_fold.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(CaseFold, FullFoldingExpandsAndUnifies) {
    EXPECT_EQ(case_fold("Straße"), "strasse");
    EXPECT_EQ(case_fold("STRASSE"), "strasse");
    // Final and medial sigma fold to the same letter.
    EXPECT_EQ(case_fold("ΟΔΟΣ"), case_fold("οδος"));
    EXPECT_EQ(case_fold("οδος"), case_fold("οδοσ"));
    // Characters beyond U+FFFF survive the UTF-16 round trip.
    EXPECT_EQ(case_fold("\xF0\x90\x90\x80"), "\xF0\x90\x90\xA8");  // DESERET capital/small long I
    EXPECT_EQ(case_fold(""), "");
}

TEST(CaseFold, InvalidUtf8BecomesReplacementCharacter) {
    EXPECT_EQ(case_fold("A\xFF"
                        "B"),
              "a\xEF\xBF\xBD"
              "b");
    EXPECT_EQ(case_fold("\xC3"), "\xEF\xBF\xBD");
}

TEST(CaseFold, EqualityAndOrdering) {
    EXPECT_TRUE(equal_case_folded("Maße", "MASSE"));
    EXPECT_FALSE(equal_case_folded("Maße", "Masse1"));
    EXPECT_TRUE(less_case_folded("apple", "BANANA"));
    EXPECT_FALSE(less_case_folded("BANANA", "apple"));
    EXPECT_FALSE(less_case_folded("Straße", "STRASSE"));
    EXPECT_FALSE(less_case_folded("STRASSE", "Straße"));
}

TEST(LowerCase, MapsWithoutFolding) {
    EXPECT_EQ(lower_case("C:\\ÄRGER"), "c:\\ärger");
    // Lower-casing keeps "ß" (folding would make it "ss").
    EXPECT_EQ(lower_case("Straße"), "straße");
    EXPECT_EQ(lower_case("İ"), "i\xCC\x87");  // grows: one code point becomes two
}

}  // namespace
}  // namespace corvane
