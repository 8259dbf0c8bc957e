// Refused: the platform layer sits below the shared units; the SMC codecs live in platform/smc.
#include "Services/Collectors/SMCConnection.hpp"
