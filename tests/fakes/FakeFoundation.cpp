/*
 * Backs the process seams with in-memory doubles: writes go to shared Streams, exitProcess throws
 * ProcessExit instead of ending the process, and UUIDs come from a script, then a counter.
 * runOperation clears the streams, runs the operation, catches the exit and copies out what was
 * written. It resets the streams but never the UUID counter.
 */
#include "tests/fakes/FakeFoundation.h"

#include <cstdio>

#include "Ferrowick/Foundation.h"
#include "Ferrowick/frontEnd.h"

namespace fake {

Streams& streams() {
  static Streams instance;
  return instance;
}

std::vector<std::string>& events() {
  static std::vector<std::string> instance;
  return instance;
}

std::vector<std::string>& scriptedUUIDs() {
  static std::vector<std::string> instance;
  return instance;
}

int& uuidCalls() {
  static int calls = 0;
  return calls;
}

Outcome runOperation(const std::function<void()>& operation, bool outputRefused) {
  streams() = {};
  streams().outRefuses = outputRefused;
  Outcome outcome;
  // A ProcessExit's status becomes the outcome's; any other exception passes to the caller.
  try {
    operation();
  } catch (const ProcessExit& exit) {
    outcome.status = exit.status;
  }
  outcome.out = streams().out;
  outcome.err = streams().err;
  outcome.outWrites = streams().outWrites;
  return outcome;
}

Outcome runFrontEnd(const std::vector<std::string>& argv) {
  std::vector<char*> pointers;
  // The copies own the buffers the pointers aim into, so they must outlive the call; the list ends
  // in nullptr like a real argv.
  std::vector<std::string> copies = argv;
  for (auto& text : copies) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return runOperation(
      [&] { ferrowick::runFrontEnd(static_cast<int>(copies.size()), pointers.data()); });
}

}  // namespace fake

NSFileHandle NSFileHandle::fileHandleWithStandardOutput() {
  return NSFileHandle(1);
}
NSFileHandle NSFileHandle::fileHandleWithStandardError() {
  return NSFileHandle(2);
}

bool NSFileHandle::writeData(std::string_view bytes) const {
  fake::Streams& streams = fake::streams();
  // Any descriptor but 1 counts as error. A refused write still counts in outWrites but appends
  // nothing.
  if (fd_ == 1) {
    ++streams.outWrites;
    if (streams.outRefuses) return false;
    streams.out.append(bytes);
  } else {
    streams.err.append(bytes);
    ++streams.errWrites;
  }
  return true;
}

void exitProcess(int status) {
  throw fake::ProcessExit{status};
}

std::string newUUIDString() {
  // With two scripted entries, the third call (index 2) yields
  // 00000000-0000-4000-8000-000000000003.
  int index = fake::uuidCalls()++;
  auto& script = fake::scriptedUUIDs();
  if (index < static_cast<int>(script.size())) return script[static_cast<std::size_t>(index)];
  char text[37];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012X", index + 1);
  return text;
}

SecureBytes newSecretUUIDString() {
  return SecureBytes(newUUIDString());
}

bool hardenProcess() {
  return true;
}

bool enoughStack() {
  return true;
}
