// A thread that keeps swapping what stands at a file's name, as another
// process racing the library at that name would: by turns each of a list
// of things, each renamed over the name in one step from a name prepared
// beside it (the name plus ".swap").
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

struct NameSwap {
  // Starts the thread. Each source is a path, put at name as a second name
  // of that file (a hard link: the same folder's file system), or "", put
  // as a new empty file of its own.
  NameSwap(const std::string& name, const std::vector<std::string>& sources);
  // Stops the thread, when stop did not.
  ~NameSwap();
  NameSwap(const NameSwap&) = delete;
  NameSwap& operator=(const NameSwap&) = delete;
  // Stops the thread and removes the prepared name; the swaps made.
  int stop();

  std::string name, prepared;
  std::vector<std::string> sources;
  std::atomic<bool> stopping{false};
  int swaps = 0;
  std::thread thread;
};
