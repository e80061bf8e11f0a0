#include "engine/src/navi/navi_data.h"

namespace vlim {

std::string ServerAddr::connectable_addr() const {
  switch (protocol) {
    case 6: return "wss://" + addr;
    case 5: return "ws://" + addr;
    default: return addr;
  }
}

}  // namespace vlim
