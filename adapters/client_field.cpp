/*
 * Holds the explicit instantiation definitions of ClientField, one for each mirrored value type
 * listed below.
 */
#include "adapters/client_field.hpp"

#include <map>
#include <memory>
#include <string>

#include "adapters/model/instrument.hpp"
#include "adapters/model/orderbook.hpp"
#include "adapters/model/trading_enumerations.hpp"
#include "framework/common/currency.hpp"

namespace zelto::adapters {

// The value types the adapter client mirrors, compiled once here.
template class ClientField<double>;
template class ClientField<bool>;
template class ClientField<int>;
template class ClientField<zelto::Exchange>;
template class ClientField<zelto::MovingMethod>;
template class ClientField<std::string>;
// Each explicit instantiation compiles every non-template member, set included, so each listed
// type needs ==, copy construction and copy assignment; the templated read is still instantiated
// at its call sites.
template class ClientField<std::map<std::string, std::shared_ptr<zelto::Instrument>>>;
template class ClientField<std::map<std::string, std::string>>;
template class ClientField<zelto::Orderbook>;
template class ClientField<zelto::currency::Currency<zelto::currency::CONT>>;
template class ClientField<zelto::currency::Currency<zelto::currency::ASSET>>;
template class ClientField<zelto::currency::Currency<zelto::currency::USD>>;
template class ClientField<zelto::currency::Currency<zelto::currency::PERCENT>>;

}  // namespace zelto::adapters
