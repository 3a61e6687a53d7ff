#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace zelto::blockchain {

// A token of a blockchain exchange. Immutable; shared, so that two task fields name the same token
// exactly when they hold the same pointer.
struct Token {
    std::string symbol;
    std::string name;
    std::uint8_t decimals = 0;
};

// The tokens this system knows, built once at start-up.
struct Tokens {
    static const std::shared_ptr<const Token> ETH;
    static const std::shared_ptr<const Token> WETH;
    static const std::shared_ptr<const Token> USDC;
    static const std::shared_ptr<const Token> USDT;

    // The token whose symbol is exactly `symbol` (ETH, WETH, USDC, USDT in this order), or an empty
    // pointer.
    static std::shared_ptr<const Token> get_by_symbol(const std::string& symbol);
};

}  // namespace zelto::blockchain
