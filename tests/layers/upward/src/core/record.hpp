#include "api/shell.hpp"
