// Hosts a VirtualDevice on a pseudo-terminal: the library opens the slave side
// as its serial port, while a thread here serves the master side.
//
// The host keeps a descriptor of the slave open for its whole life, so that the
// master never sees a hang-up when a client closes the port and opens it again;
// only an unplugged device (FaultKind::Unplug, or Unplug() here) closes both
// sides and its link.
#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "virtual_device.h"

namespace kelvor::sim {

struct PtyOptions {
  DeviceOptions device;
  // If set, a symbolic link to the slave, made at start and removed at the end.
  // An existing symbolic link there is replaced; any other file is an error.
  std::string link_path;
  // Made unplugged: no pseudo-terminal and no link until Plug().
  bool start_unplugged = false;
};

class PtyDevice {
 public:
  // Opens the pseudo-terminal and starts serving; throws std::system_error
  // (or std::invalid_argument for bad device options).
  explicit PtyDevice(PtyOptions options = {});
  ~PtyDevice();  // stops the thread, closes both sides, removes the link
  PtyDevice(const PtyDevice&) = delete;
  PtyDevice& operator=(const PtyDevice&) = delete;

  const std::string& slave_path() const { return slave_path_; }
  // The path clients should open: the link if there is one, else the slave.
  const std::string& port_path() const { return link_path_.empty() ? slave_path_ : link_path_; }
  VirtualDevice& device() { return device_; }

  // Hot-plug, from the thread that owns the host: Unplug() pulls the adapter
  // out (the link goes, the client's port hangs up); Plug() puts it back on a
  // fresh pseudo-terminal (slave_path() changes, the link points at it) and
  // the device powers on again with the same flash. Each does nothing when
  // already so; Plug() throws as the constructor does.
  void Unplug();
  void Plug();
  bool plugged() const { return plugged_; }

  // Shortcuts to the device.
  void SetFault(uint8_t group, uint8_t command, Fault fault) { device_.SetFault(group, command, fault); }
  void ClearFaults() { device_.ClearFaults(); }
  std::vector<uint8_t> Flash() const { return device_.Flash(); }
  uint8_t mode() { return device_.mode(); }
  std::vector<Request> Requests() const { return device_.Requests(); }

 private:
  void Open();  // the pseudo-terminal, the link and the serving thread
  void Serve();
  void HangUp();  // closes both sides and removes the link
  void StopServing();
  void Close();

  VirtualDevice device_;
  std::string slave_path_;
  std::string link_path_;
  std::string wanted_link_;  // --link as given, made again on each plug
  int master_fd_ = -1;
  int slave_fd_ = -1;
  int wake_read_fd_ = -1;
  int wake_write_fd_ = -1;
  std::atomic<bool> stop_{false};
  bool plugged_ = false;  // by Plug() and Unplug(), on the owner's thread
  std::thread thread_;
};

}  // namespace kelvor::sim
