// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The Windows window's calls on the capture object, in a file of their own: the capture interface
// names its types as DirectSound does, so its header and windows.h cannot meet in one file.
//
// Threads: the main thread, as the window's handlers; WatchForDevice's call comes on a driver thread.
#include <cstdint>
#include <functional>
#include <utility>

namespace hibarune {

class TMeterFeed;
class TTakeSession;

namespace capture_calls {

// Opens the default device and starts a buffer of the recording's format, delivering at `delivery` ms.
void Start(TTakeSession& session, std::uint32_t delivery);
// Closes the device; never fails (a lost device refuses its Stop, and destruction lets go later).
void Release(TTakeSession& session) noexcept;
// Stops capture if a buffer exists: the program's end.
void StopIfRunning(TTakeSession& session);
bool BufferExists(const TTakeSession& session);
bool DeviceLost(TTakeSession& session);
bool DeviceReplaced(TTakeSession& session);
// Raises what the device raises for its read position: a lost device tells so here.
void CheckReadPosition(TTakeSession& session);
void SetDeliveryInterval(TTakeSession& session, std::uint32_t milliseconds);
void WatchForDevice(TTakeSession& session, std::function<void()> available);
bool Watching(const TTakeSession& session);
void StopWatching(TTakeSession& session);
std::pair<std::int32_t, std::int32_t> TickPeaks(TMeterFeed& feed, TTakeSession& session);
// The program's end: the encoder first, then the capture object, whose end waits for its thread.
void Free(TTakeSession& session);

}  // namespace capture_calls
}  // namespace hibarune
