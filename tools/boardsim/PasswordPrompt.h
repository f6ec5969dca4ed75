// Asks for a password on the terminal with echo off.
#pragma once

#include <string>

enum class PromptResult {
  kTyped,        // a line ended with Enter (it may be empty)
  kEndOfInput,   // Ctrl-D, or the terminal went away, before Enter
  kInterrupted,  // Ctrl-C or another terminating signal; PromptSignal() says which
  kNoTerminal,   // nothing to ask on
};

// Echo is back as it was whatever ends the prompt; *password is empty unless kTyped. A terminating signal that
// arrives during the prompt is held back rather than killing the program with echo off: the caller winds up and
// then calls EndWithPromptSignal().
PromptResult ReadPassword(const std::string& prompt, std::string* password);

// The signal that interrupted the last prompt (0: none).
int PromptSignal();

// Ends the program by the signal that interrupted the prompt, as it would have without the prompt in the way, so
// that a shell sees a Ctrl-C; returns only if there was none.
void EndWithPromptSignal();
