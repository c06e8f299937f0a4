// Pieces both elements share: the library's initialisation, which is process-wide
// while elements come and go, credentials and fault injection.
#pragma once

#include <cstdint>
#include <string>

namespace vidgst {

// Channels the library is initialised with: every viewer of every sink and every
// source of the process takes one.
constexpr int kLibraryChannels = 64;

// The first element to start initialises the library, the last to stop
// de-initialises it. False (with err set) when the library cannot be initialised.
bool acquireLibrary(std::string& err);
void releaseLibrary();

// The password from the password or password-file property, checked against the
// login fields' limits. Error texts never contain the password.
bool resolvePassword(const std::string& account, const std::string& password,
                     const std::string& passwordFile, std::string& out, std::string& err);

// Applies loss (percent) to what sid writes; no-op for 0.
bool applyLoss(int sid, double lossPct, uint64_t seed, std::string& err);

}  // namespace vidgst
