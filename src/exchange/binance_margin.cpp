#include "binance_margin.hpp"
