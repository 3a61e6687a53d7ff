/*
 * Creates the four known tokens once, each behind a single shared pointer, and get_by_symbol hands
 * back those same pointers, so tokens compare by pointer. The symbol match is exact and
 * case-sensitive, so "eth" gives an empty pointer.
 */
#include "adapters/model/token.hpp"

namespace zelto::blockchain {

const std::shared_ptr<const Token> Tokens::ETH = std::make_shared<const Token>(Token{"ETH", "Etherium", 18});
const std::shared_ptr<const Token> Tokens::WETH = std::make_shared<const Token>(Token{"WETH", "Wrapped Etherium", 18});
const std::shared_ptr<const Token> Tokens::USDC = std::make_shared<const Token>(Token{"USDC", "USDC", 6});
const std::shared_ptr<const Token> Tokens::USDT = std::make_shared<const Token>(Token{"USDT", "USDT", 6});

std::shared_ptr<const Token> Tokens::get_by_symbol(const std::string& symbol) {
    for (const auto* token : {&ETH, &WETH, &USDC, &USDT}) {
        if ((*token)->symbol == symbol) return *token;
    }
    return nullptr;
}

}  // namespace zelto::blockchain
