// Refused: the widget snapshot sits below the service that drives it.
#include "app/service/Sampler.hpp"
