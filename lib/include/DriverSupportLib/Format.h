// Formatted text output into memory buffers, and the small text and number
// routines beside it. The formatter comes in two flavours from one engine,
// chosen by overload on the character type of the buffer and format: CHAR8 for
// texts sent on the wire (FTP commands), CHAR16 for UEFI texts (variable names).
//
// Directives: %s %a %S %c %g %G %r %d %i %x %X %ld %li %lx %lX, with an optional
// "0" flag and a width (digits or "*"); see Format.cpp. Every argument occupies
// one 64-bit slot of the x64 UEFI variable-argument list.
#pragma once

#include <DriverSupportLib/Uefi.h>

// What the engine returns for a null buffer or format.
constexpr UINTN kFormatFailed = ~UINTN(0);

// --- Formatter -------------------------------------------------------------------
//
// size counts characters of the buffer's width, the NUL included; 0 means no
// limit. The output is cut at size - 1 characters and always NUL-terminated.
// Returns the characters written, the NUL not counted, or kFormatFailed with
// nothing written when buffer or format is null.
//
// The argument list is the Microsoft x64 one in both builds, so a driver can
// forward its own EFIAPI variadic arguments here.

UINTN FormatTextV(CHAR8* buffer, UINTN size, const CHAR8* format, __builtin_ms_va_list args);
UINTN FormatTextV(CHAR16* buffer, UINTN size, const CHAR16* format, __builtin_ms_va_list args);

// EFIAPI so the arguments are laid out as the engine reads them, whichever
// compiler calls.
UINTN EFIAPI FormatText(CHAR8* buffer, UINTN size, const CHAR8* format, ...);
UINTN EFIAPI FormatText(CHAR16* buffer, UINTN size, const CHAR16* format, ...);

// No limit: the caller guarantees the room.
UINTN EFIAPI FormatTextUnbounded(CHAR8* buffer, const CHAR8* format, ...);
UINTN EFIAPI FormatTextUnbounded(CHAR16* buffer, const CHAR16* format, ...);

// --- Status names ----------------------------------------------------------------

// The 8-bit name of a status ("EFI_NOT_FOUND"), or null when it has none.
const CHAR8* StatusName(EFI_STATUS status);

// --- Numbers ---------------------------------------------------------------------

// Writes the digits of value in base (2 to 36; digits above 9 in lower case) as
// a NUL-terminated text and returns text. A value that is negative as a signed
// 64-bit number prints as "-" and its magnitude in base 10; in other bases as
// its whole 64-bit pattern when longFlag is set, else as its low 32 bits. Needs
// room for 65 characters in base 2, 22 in base 10, 17 in base 16. Another base
// writes an empty text.
CHAR8* NumberToText(UINT64 value, CHAR8* text, UINT32 base, BOOLEAN longFlag);
CHAR16* NumberToText(UINT64 value, CHAR16* text, UINT32 base, BOOLEAN longFlag);

// Signed 32-bit integer from text whose characters are stride bytes apart (1 for
// CHAR8, 2 for CHAR16; only the low byte of a wider character is looked at).
// Skips blanks and tabs, takes "-" then "+"; base 0 detects "0x" (16), "0" (8)
// or 10. Saturates at 2147483647 and -2147483648. *end, when end is not null,
// receives the first character not used.
INT32 ParseInteger(const void* text, const void** end, UINT32 base, UINTN stride);

// Leading decimal digits, modulo 2^32; no blanks, no sign.
UINT32 ParseDecimal(const CHAR8* text);

// Unsigned quotient; the remainder goes to *remainder when it is not null. A
// divisor of 0 gives quotient 0 and the dividend as remainder instead of a
// divide fault.
UINT64 DivideWithRemainder(UINT64 dividend, UINT64 divisor, UINT64* remainder);

// --- Texts -----------------------------------------------------------------------

// Bytes before the NUL.
UINTN TextLength(const CHAR8* text);
// Copies source with its NUL; returns destination.
CHAR8* TextCopy(CHAR8* destination, const CHAR8* source);
// 0 when equal, else left - right of the first differing characters taken as
// signed bytes.
INTN TextCompare(const CHAR8* left, const CHAR8* right);
// "a" to "z" to upper case in place, every other character as it is; returns text.
CHAR8* TextToUpper(CHAR8* text);
CHAR16* TextToUpper(CHAR16* text);
