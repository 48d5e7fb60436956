// SPDX-License-Identifier: GPL-3.0-or-later
// A session manager for one client, speaking XSMP as a desktop's does, to log the program out.
//
//   hibarune_session_manager FOLDER
//
// Writes the address for SESSION_MANAGER into FOLDER/address, creates FOLDER/registered once a
// client has joined, and when FOLDER/logout appears asks the client to save with shutdown (as at
// logout) and, once it says the save is done, to die. It logs each step on stderr and ends when the
// client has closed its connection, or after two minutes.
#include <X11/ICE/ICElib.h>
#include <X11/SM/SMlib.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::string folder;
SmsConn client = nullptr;
bool registered = false;
bool closed = false;
bool saveDone = false;

void Touch(const std::string& name, const std::string& content = {}) { std::ofstream(folder + "/" + name) << content; }

Status RegisterClient(SmsConn conn, SmPointer, char* previousId) {
  char* id = SmsGenerateClientID(conn);
  const Status ok = SmsRegisterClientReply(conn, id);
  std::fprintf(stderr, "register %s (previous %s)\n", id ? id : "?", previousId ? previousId : "none");
  std::free(id);
  std::free(previousId);
  registered = true;
  Touch("registered");
  return ok;
}

void InteractRequest(SmsConn conn, SmPointer, int) { SmsInteract(conn); }
void SaveYourselfRequest(SmsConn, SmPointer, int, Bool, int, Bool, Bool) {}
void SaveYourselfPhase2Request(SmsConn conn, SmPointer) { SmsSaveYourselfPhase2(conn); }
void InteractDone(SmsConn, SmPointer, Bool) {}

void SaveYourselfDone(SmsConn conn, SmPointer, Bool success) {
  std::fprintf(stderr, "save done (%s)\n", success ? "success" : "failure");
  saveDone = true;
  SmsDie(conn);
  std::fprintf(stderr, "die sent\n");
}

void CloseConnection(SmsConn conn, SmPointer, int count, char** reasons) {
  std::fprintf(stderr, "closed\n");
  SmFreeReasons(count, reasons);
  IceConn ice = SmsGetIceConnection(conn);
  SmsCleanUp(conn);
  IceSetShutdownNegotiation(ice, False);
  IceCloseConnection(ice);
  closed = true;
}

void SetProperties(SmsConn, SmPointer, int count, SmProp** properties) {
  for (int i = 0; i < count; ++i) SmFreeProperty(properties[i]);
  std::free(properties);
}
void DeleteProperties(SmsConn, SmPointer, int count, char** names) {
  for (int i = 0; i < count; ++i) std::free(names[i]);
  std::free(names);
}
void GetProperties(SmsConn conn, SmPointer) { SmsReturnProperties(conn, 0, nullptr); }

Status NewClient(SmsConn conn, SmPointer, unsigned long* mask, SmsCallbacks* callbacks, char**) {
  client = conn;
  *mask = SmsRegisterClientProcMask | SmsInteractRequestProcMask | SmsInteractDoneProcMask |
          SmsSaveYourselfRequestProcMask | SmsSaveYourselfP2RequestProcMask | SmsSaveYourselfDoneProcMask |
          SmsCloseConnectionProcMask | SmsSetPropertiesProcMask | SmsDeletePropertiesProcMask |
          SmsGetPropertiesProcMask;
  callbacks->register_client.callback = RegisterClient;
  callbacks->interact_request.callback = InteractRequest;
  callbacks->interact_done.callback = InteractDone;
  callbacks->save_yourself_request.callback = SaveYourselfRequest;
  callbacks->save_yourself_phase2_request.callback = SaveYourselfPhase2Request;
  callbacks->save_yourself_done.callback = SaveYourselfDone;
  callbacks->close_connection.callback = CloseConnection;
  callbacks->set_properties.callback = SetProperties;
  callbacks->delete_properties.callback = DeleteProperties;
  callbacks->get_properties.callback = GetProperties;
  return 1;
}

// The program and this manager run as one user on one machine; no ICE authentication is set up.
Bool AnyHost(char*) { return True; }

}  // namespace

int main(int argc, char* argv[]) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  folder = argv[1];
  char error[256] = {};
  if (!SmsInitialize("hibarune-test", "1", NewClient, nullptr, AnyHost, sizeof error, error)) {
    std::fprintf(stderr, "SmsInitialize: %s\n", error);
    return 1;
  }
  int count = 0;
  IceListenObj* listeners = nullptr;
  if (!IceListenForConnections(&count, &listeners, sizeof error, error) || count == 0) {
    std::fprintf(stderr, "IceListenForConnections: %s\n", error);
    return 1;
  }
  for (int i = 0; i < count; ++i) IceSetHostBasedAuthProc(listeners[i], AnyHost);
  char* address = IceComposeNetworkIdList(count, listeners);
  Touch("address", address);
  std::fprintf(stderr, "listening at %s\n", address);
  std::free(address);

  std::vector<IceConn> connections;
  bool logoutSent = false;
  for (int tick = 0; tick < 120 * 20 && !closed; ++tick) {
    std::vector<pollfd> fds;
    for (int i = 0; i < count; ++i) fds.push_back({IceGetListenConnectionNumber(listeners[i]), POLLIN, 0});
    for (IceConn c : connections) fds.push_back({IceConnectionNumber(c), POLLIN, 0});
    ::poll(fds.data(), fds.size(), 50);
    // Only the connections that were polled; one accepted below waits for the next round.
    const std::size_t polled = connections.size();
    for (std::size_t i = 0; i < polled; ++i) {
      if (!(fds[static_cast<std::size_t>(count) + i].revents & (POLLIN | POLLHUP))) continue;
      if (IceProcessMessages(connections[i], nullptr, nullptr) == IceProcessMessagesIOError) {
        std::fprintf(stderr, "connection lost\n");
        IceSetShutdownNegotiation(connections[i], False);
        IceCloseConnection(connections[i]);
        connections.erase(connections.begin() + static_cast<std::ptrdiff_t>(i));
        if (registered) closed = true;
        break;
      }
      if (closed) break;
    }
    for (int i = 0; i < count; ++i) {
      if (!(fds[static_cast<std::size_t>(i)].revents & POLLIN)) continue;
      IceAcceptStatus status;
      IceConn c = IceAcceptConnection(listeners[i], &status);
      if (c) connections.push_back(c);
    }
    if (registered && !logoutSent && ::access((folder + "/logout").c_str(), F_OK) == 0) {
      // What a desktop sends at logout: save everything, the session is ending, no questions.
      SmsSaveYourself(client, SmSaveBoth, True, SmInteractStyleNone, False);
      logoutSent = true;
      std::fprintf(stderr, "save yourself (shutdown) sent\n");
    }
  }
  IceFreeListenObjs(count, listeners);
  return closed && saveDone ? 0 : 1;
}
