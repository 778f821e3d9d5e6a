#pragma once
// Everything the installer's portable code needs of the operating system, handed to it as one
// value: the Win32 implementations in the installer's entry, the fakes of tests/txn/fake in the
// tests. Each member is a narrow interface of its own (one header each in this folder); the
// engine and its stages take a System& and reach the system only through it.

namespace txn::sys {

class ChildRunner;
class Clock;
class FileSystem;
class Program;
class ServiceControl;
class ServiceVerifier;
class Registry;
class RestartManager;
class Processes;

struct System {
  FileSystem& files;
  Clock& clock;
  Program& program;
  ServiceControl& services;
  ServiceVerifier& service_verifier;
  Registry& registry;
  RestartManager& restart_manager;
  Processes& processes;
  ChildRunner& children;
};

}  // namespace txn::sys
