#include "net/IdException.h"
