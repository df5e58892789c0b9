// Fixed constants of the prefixed access-token text form, shared by the
// token decoder of the engine and the token encoder of the test service, so
// that both sides agree on the letters of the text and on the check value.
//
// Text form: TOKEN_PREFIX, then the base64 text of the payload in which every
// ASCII letter TOKEN_LETTERS_PLAIN[i] is written as TOKEN_LETTERS_SCRAMBLED[i],
// '+' as '-' and '/' as '_' (digits and '=' unchanged). The check value of the
// payload is the CRC-32 of its length byte and body, computed with the length
// byte replaced by TOKEN_CHECK_PLACEHOLDER.
#pragma once

#include <cstdint>

// Three fixed letters and the version letter of version 1. The first letter is
// not a hex digit, so it tells the prefixed form from the older hex form.
constexpr char TOKEN_PREFIX[] = "KSTa";
constexpr int TOKEN_PREFIX_LEN = 4;
constexpr char TOKEN_VERSION1_LETTER = 'a';

// One-to-one substitution of the 52 ASCII letters: position i of the first
// table becomes position i of the second; the decoder maps back.
constexpr char TOKEN_LETTERS_PLAIN[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr char TOKEN_LETTERS_SCRAMBLED[] = "PWtmFuMfjKOTeYJxiICEdzwQvlbngRrpANUSoLkHDycaqGXZhsVB";

// Stands in for the payload's length byte while its check value is computed.
constexpr uint8_t TOKEN_CHECK_PLACEHOLDER = 0xA7;
