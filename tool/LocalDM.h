// The data module that hosts the in-process middleware server. Its services
// come with the in-process server; until then the module is empty.
#pragma once

class TLocalDM {
 public:
  TLocalDM() = default;
  TLocalDM(const TLocalDM&) = delete;
  TLocalDM& operator=(const TLocalDM&) = delete;
};
