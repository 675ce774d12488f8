// Where the vendor tools get the password of an encrypted secret key: the
// environment variable VESK_KEY_PASSWORD, else a prompt on the terminal with
// echo off. The password is never printed or logged.
#ifndef UPDATER_SIGNATURE_KEY_PASSWORD_H_
#define UPDATER_SIGNATURE_KEY_PASSWORD_H_

#include <string>

#include "updater/signature/minisign.h"

namespace signature {

extern const char kPasswordVariable[];  // "VESK_KEY_PASSWORD"

// The password of an existing key; `what` names the key in the prompt.
PasswordSource KeyPassword(const std::string& what);

// A password for a new key: from the environment, or typed twice on the
// terminal; an empty one is refused.
bool NewKeyPassword(std::string* password, std::string* error);

}  // namespace signature

#endif  // UPDATER_SIGNATURE_KEY_PASSWORD_H_
