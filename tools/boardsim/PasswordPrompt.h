// Asks for a password on the terminal with echo off.
#pragma once

#include <string>

// False when there is no terminal to ask on.
bool ReadPassword(const std::string& prompt, std::string* password);
