// The passive reply (src/ftp/data.cpp): the port the data connection goes
// to is read from the six numbers wherever they stand in the reply's text.
// A misread port sends the file's bytes to the wrong place or nowhere.
#include "ftp/ftp.h"

#include <gtest/gtest.h>

using namespace dorv;

namespace {

// Each row gives the reply, the expected port and the reason for the row. The port is the fifth
// number times 256 plus the sixth, so 195,80 gives 195 * 256 + 80 = 50000 and 7,208 gives 2000.
TEST(ParsePasvPort, SixNumbersWhereverTheyStand) {
    struct {
        const char *reply;
        // -1 stands for a refused reply. In the row with 1127, dropping the leading digit would
        // leave 127,0,0,1,4,1 and a believable port 1025, so a number that is too large must spoil
        // the match instead of being shortened.
        int port;
        const char *why;
    } rows[] = {
        {"227 Entering Passive Mode (127,0,0,1,195,80).", 195 * 256 + 80, "as RFC 959 shows it"},
        {"227 Entering Passive Mode (127,0,0,1,195,80)\r\n", 195 * 256 + 80, "with its line end"},
        {"227 =127,0,0,1,4,1", 1025, "no parentheses"},
        {"227 127,0,0,1,0,21", 21, "right after the code"},
        {"227 (10, 0, 0, 5, 7, 208)", 2000, "blanks after the commas"},
        {"227 (10 ,0 ,0 ,5 ,7 ,208)", 2000, "blanks before the commas"},
        {"227 (0,0,0,0,255,255)", 65535, "the largest port"},
        {"227 Mode, ok (127,0,0,1,4,1)", 1025, "a comma in the text before the numbers"},
        {"227 v2 3,4 (127,0,0,1,4,1)", 1025, "numbers too few for six come first"},
        {"227 Entering Passive Mode (127,0,0,1,195,80) 1,2,3,4,5,6", 195 * 256 + 80,
         "the first six win"},
        {"227 (1127,0,0,1,4,1)", -1, "a number above 255 is not skipped digit by digit"},
        {"227 (127,0,0,1,4,256)", -1, "a port byte above 255"},
        {"227 (127,0,0,1,999999,1)", -1, "far above 255"},
        {"227 (127,0,0,1,4)", -1, "five numbers"},
        {"227 (127,0,0,1,4,)", -1, "the sixth missing"},
        {"227 (127,0,0,1,-4,1)", -1, "a sign is no digit"},
        {"227 (127;0;0;1;4;1)", -1, "other separators"},
        {"227 Entering Passive Mode", -1, "no numbers"},
        {"", -1, "nothing at all"},
    };
    // The reason is printed along with the reply, since several replies differ by one character
    // only. EXPECT lets the remaining rows run after a failure.
    for (const auto &r : rows)
        EXPECT_EQ(parse_pasv_port(r.reply), r.port) << r.why << ": " << r.reply;
}

// The extended passive reply of RFC 2428: the port between the third and
// the fourth of one delimiter, whatever the delimiter, and nothing else.
TEST(ParseEpsvPort, BetweenTheDelimiters) {
    // The delimiter is whatever character follows the first parenthesis, and the same one must
    // stand three times before the port and once after it. That is why "(!!!1!)" passes and
    // "(|||6446!)" does not.
    struct {
        const char *reply;
        // Accepted ports run from 1 to 65535, and -1 marks a refusal. The row of twenty nines
        // exceeds even a 64-bit integer, so the range check has to hold while digits are being
        // gathered, not only on a finished sum that may have wrapped.
        int port;
        const char *why;
    } rows[] = {
        {"229 Entering Extended Passive Mode (|||6446|)", 6446, "as RFC 2428 shows it"},
        {"229 Entering extended passive mode (|||47015|).\r\n", 47015, "pyftpdlib's, line end"},
        {"229 (!!!1!)", 1, "another delimiter, the smallest port"},
        {"229 (|||65535|)", 65535, "the largest port"},
        {"229 Mode (x) (|||21|)", -1, "only the first parenthesis counts"},
        {"229 (|||0|)", -1, "port 0"},
        {"229 (|||65536|)", -1, "above 65535"},
        {"229 (|||99999999999999999999|)", -1, "far above"},
        {"229 (|||6446)", -1, "no closing delimiter"},
        {"229 (|||6446!)", -1, "a different closing delimiter"},
        {"229 (||6446|)", -1, "two delimiters before"},
        {"229 (|1|::1|6446|)", -1, "an address where none belongs"},
        {"229 (|||+21|)", -1, "a sign"},
        {"229 (||| 21|)", -1, "a blank"},
        {"229 (|||a|)", -1, "no digits"},
        {"229 (1111|)", -1, "a digit as delimiter"},
        {"229 ( 21 )", -1, "a blank as delimiter"},
        {"229 Entering Extended Passive Mode", -1, "no parenthesis"},
        {"229 (", -1, "cut short"},
        {"", -1, "nothing at all"},
    };
    // Signs and blanks before the digits are refused although the usual C number readers accept
    // them, so swapping the parser for a plain strtol or sscanf would break these rows.
    for (const auto &r : rows)
        EXPECT_EQ(parse_epsv_port(r.reply), r.port) << r.why << ": " << r.reply;
}

} // namespace
