// Pieces both elements share: the library's initialisation, which is process-wide
// while elements come and go, credentials, fault injection and parameter sets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/frame_info.hpp"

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

// Parameter-set units (H.264 SPS/PPS, H.265 VPS/SPS/PPS) of a start-code
// separated access unit, each with a 4-byte start code; empty when there are none.
std::vector<uint8_t> annexBParameterSets(vidtools::VideoCodec codec, const uint8_t* data,
                                         size_t size);
// True when data opens with a start code.
bool isAnnexB(const uint8_t* data, size_t size);

}  // namespace vidgst
