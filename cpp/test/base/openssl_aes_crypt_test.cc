#include "base/openssl_aes_crypt.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/userfaultfd.h>
#include <openssl/evp.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto_util.h"
#include "base/hex_dump.h"
#include "base/kelvane_exception.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "pbrpc/RPC.pb.h"
#include "testing/openssl_base_provider.h"

namespace kelvane {
namespace {

std::string FromHex(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return bytes;
}

const unsigned char* Bytes(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

std::string Encrypt(OpenSslAesCrypt* crypt, uint32_t block_number, const std::string& in) {
  std::string out(in.size(), '\0');
  crypt->Encrypt(block_number, reinterpret_cast<unsigned char*>(out.data()), Bytes(in), in.size());
  return out;
}

std::string Decrypt(OpenSslAesCrypt* crypt, uint32_t block_number, const std::string& in) {
  std::string out(in.size(), '\0');
  crypt->Decrypt(block_number, reinterpret_cast<unsigned char*>(out.data()), Bytes(in), in.size());
  return out;
}

std::string Pattern(size_t length, int seed) {
  std::string data(length, '\0');
  for (size_t i = 0; i < length; ++i) {
    data[i] = static_cast<char>(i * 31 + seed);
  }
  return data;
}

// IEEE 1619-2007 appendix B vectors whose data unit sequence number fits the 32-bit block
// number (the tweak is that number little-endian). Vector 5 uses block number 1, i.e. the
// tweak 01 00 00 00 and twelve zero bytes.
struct XtsVector {
  const char* name;
  pbrpc::FileEncryptionMethod method;
  uint32_t block_number;
  const char* key;
  const char* plaintext;
  const char* ciphertext;
};
const XtsVector kIeee1619Vectors[] = {
    {"Vector 4", pbrpc::AES_XTS_128, 0x0u,
     "2718281828459045235360287471352631415926535897932384626433832795",
     "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"
     "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f"
     "404142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f"
     "606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f"
     "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f"
     "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf"
     "c0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedf"
     "e0e1e2e3e4e5e6e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"
     "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"
     "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f"
     "404142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f"
     "606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f"
     "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f"
     "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf"
     "c0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedf"
     "e0e1e2e3e4e5e6e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
     "27a7479befa1d476489f308cd4cfa6e2a96e4bbe3208ff25287dd3819616e89c"
     "c78cf7f5e543445f8333d8fa7f56000005279fa5d8b5e4ad40e736ddb4d35412"
     "328063fd2aab53e5ea1e0a9f332500a5df9487d07a5c92cc512c8866c7e860ce"
     "93fdf166a24912b422976146ae20ce846bb7dc9ba94a767aaef20c0d61ad0265"
     "5ea92dc4c4e41a8952c651d33174be51a10c421110e6d81588ede82103a252d8"
     "a750e8768defffed9122810aaeb99f9172af82b604dc4b8e51bcb08235a6f434"
     "1332e4ca60482a4ba1a03b3e65008fc5da76b70bf1690db4eae29c5f1badd03c"
     "5ccf2a55d705ddcd86d449511ceb7ec30bf12b1fa35b913f9f747a8afd1b130e"
     "94bff94effd01a91735ca1726acd0b197c4e5b03393697e126826fb6bbde8ecc"
     "1e08298516e2c9ed03ff3c1b7860f6de76d4cecd94c8119855ef5297ca67e9f3"
     "e7ff72b1e99785ca0a7e7720c5b36dc6d72cac9574c8cbbc2f801e23e56fd344"
     "b07f22154beba0f08ce8891e643ed995c94d9a69c9f1b5f499027a78572aeebd"
     "74d20cc39881c213ee770b1010e4bea718846977ae119f7a023ab58cca0ad752"
     "afe656bb3c17256a9f6e9bf19fdd5a38fc82bbe872c5539edb609ef4f79c203e"
     "bb140f2e583cb2ad15b4aa5b655016a8449277dbd477ef2c8d6c017db738b18d"
     "eb4a427d1923ce3ff262735779a418f20a282df920147beabe421ee5319d0568"},
    {"Vector 5", pbrpc::AES_XTS_128, 0x1u,
     "2718281828459045235360287471352631415926535897932384626433832795",
     "27a7479befa1d476489f308cd4cfa6e2a96e4bbe3208ff25287dd3819616e89c"
     "c78cf7f5e543445f8333d8fa7f56000005279fa5d8b5e4ad40e736ddb4d35412"
     "328063fd2aab53e5ea1e0a9f332500a5df9487d07a5c92cc512c8866c7e860ce"
     "93fdf166a24912b422976146ae20ce846bb7dc9ba94a767aaef20c0d61ad0265"
     "5ea92dc4c4e41a8952c651d33174be51a10c421110e6d81588ede82103a252d8"
     "a750e8768defffed9122810aaeb99f9172af82b604dc4b8e51bcb08235a6f434"
     "1332e4ca60482a4ba1a03b3e65008fc5da76b70bf1690db4eae29c5f1badd03c"
     "5ccf2a55d705ddcd86d449511ceb7ec30bf12b1fa35b913f9f747a8afd1b130e"
     "94bff94effd01a91735ca1726acd0b197c4e5b03393697e126826fb6bbde8ecc"
     "1e08298516e2c9ed03ff3c1b7860f6de76d4cecd94c8119855ef5297ca67e9f3"
     "e7ff72b1e99785ca0a7e7720c5b36dc6d72cac9574c8cbbc2f801e23e56fd344"
     "b07f22154beba0f08ce8891e643ed995c94d9a69c9f1b5f499027a78572aeebd"
     "74d20cc39881c213ee770b1010e4bea718846977ae119f7a023ab58cca0ad752"
     "afe656bb3c17256a9f6e9bf19fdd5a38fc82bbe872c5539edb609ef4f79c203e"
     "bb140f2e583cb2ad15b4aa5b655016a8449277dbd477ef2c8d6c017db738b18d"
     "eb4a427d1923ce3ff262735779a418f20a282df920147beabe421ee5319d0568",
     "264d3ca8512194fec312c8c9891f279fefdd608d0c027b60483a3fa811d65ee5"
     "9d52d9e40ec5672d81532b38b6b089ce951f0f9c35590b8b978d175213f329bb"
     "1c2fd30f2f7f30492a61a532a79f51d36f5e31a7c9a12c286082ff7d2394d18f"
     "783e1a8e72c722caaaa52d8f065657d2631fd25bfd8e5baad6e527d763517501"
     "c68c5edc3cdd55435c532d7125c8614deed9adaa3acade5888b87bef641c4c99"
     "4c8091b5bcd387f3963fb5bc37aa922fbfe3df4e5b915e6eb514717bdd2a7407"
     "9a5073f5c4bfd46adf7d282e7a393a52579d11a028da4d9cd9c77124f9648ee3"
     "83b1ac763930e7162a8d37f350b2f74b8472cf09902063c6b32e8c2d9290cefb"
     "d7346d1c779a0df50edcde4531da07b099c638e83a755944df2aef1aa31752fd"
     "323dcb710fb4bfbb9d22b925bc3577e1b8949e729a90bbafeacf7f7879e7b114"
     "7e28ba0bae940db795a61b15ecf4df8db07b824bb062802cc98a9545bb2aaeed"
     "77cb3fc6db15dcd7d80d7d5bc406c4970a3478ada8899b329198eb61c193fb62"
     "75aa8ca340344a75a862aebe92eee1ce032fd950b47d7704a3876923b4ad6284"
     "4bf4a09c4dbe8b4397184b7471360c9564880aedddb9baa4af2e75394b08cd32"
     "ff479c57a07d3eab5d54de5f9738b8d27f27a9f0ab11799d7b7ffefb2704c95c"
     "6ad12c39f1e867a4b7b1d7818a4b753dfd2a89ccb45e001a03a867b187f225dd"},
    {"Vector 9", pbrpc::AES_XTS_128, 0xffu,
     "2718281828459045235360287471352631415926535897932384626433832795",
     "72efc1ebfe1ee25975a6eb3aa8589dda2b261f1c85bdab442a9e5b2dd1d7c395"
     "7a16fc08e526d4b1223f1b1232a11af274c3d70dac57f83e0983c498f1a6f1ae"
     "cb021c3e70085a1e527f1ce41ee5911a82020161529cd82773762daf5459de94"
     "a0a82adae7e1703c808543c29ed6fb32d9e004327c1355180c995a07741493a0"
     "9c21ba01a387882da4f62534b87bb15d60d197201c0fd3bf30c1500a3ecfecdd"
     "66d8721f90bcc4c17ee925c61b0a03727a9c0d5f5ca462fbfa0af1c2513a9d9d"
     "4b5345bd27a5f6e653f751693e6b6a2b8ead57d511e00e58c45b7b8d005af792"
     "88f5c7c22fd4f1bf7a898b03a5634c6a1ae3f9fae5de4f296a2896b23e7ed43e"
     "d14fa5a2803f4d28f0d3ffcf24757677aebdb47bb388378708948a8d4126ed18"
     "39e0da29a537a8c198b3c66ab00712dd261674bf45a73d67f76914f830ca014b"
     "65596f27e4cf62de66125a5566df9975155628b400fbfb3a29040ed50faffdbb"
     "18aece7c5c44693260aab386c0a37b11b114f1c415aebb653be468179428d43a"
     "4d8bc3ec38813eca30a13cf1bb18d524f1992d44d8b1a42ea30b22e6c95b199d"
     "8d182f8840b09d059585c31ad691fa0619ff038aca2c39a943421157361717c4"
     "9d322028a74648113bd8c9d7ec77cf3c89c1ec8718ceff8516d96b34c3c614f1"
     "0699c9abc4ed0411506223bea16af35c883accdbe1104eef0cfdb54e12fb230a",
     "3260ae8dad1f4a32c5cafe3ab0eb95549d461a67ceb9e5aa2d3afb62dece0553"
     "193ba50c75be251e08d1d08f1088576c7efdfaaf3f459559571e12511753b07a"
     "f073f35da06af0ce0bbf6b8f5ccc5cea500ec1b211bd51f63b606bf6528796ca"
     "12173ba39b8935ee44ccce646f90a45bf9ccc567f0ace13dc2d53ebeedc81f58"
     "b2e41179dddf0d5a5c42f5d8506c1a5d2f8f59f3ea873cbcd0eec19acbf32542"
     "3bd3dcb8c2b1bf1d1eaed0eba7f0698e4314fbeb2f1566d1b9253008cbccf45a"
     "2b0d9c5c9c21474f4076e02be26050b99dee4fd68a4cf890e496e4fcae7b70f9"
     "4ea5a9062da0daeba1993d2ccd1dd3c244b8428801495a58b216547e7e847c46"
     "d1d756377b6242d2e5fb83bf752b54e0df71e889f3a2bb0f4c10805bf3c59037"
     "6e3c24e22ff57f7fa965577375325cea5d920db94b9c336b455f6e894c01866f"
     "e9fbb8c8d3f70a2957285f6dfb5dcd8cbf54782f8fe7766d4723819913ac7734"
     "21e3a31095866bad22c86a6036b2518b2059b4229d18c8c2ccbdf906c6cc6e82"
     "464ee57bddb0bebcb1dc645325bfb3e665ef7251082c88ebb1cf203bd779fdd3"
     "8675713c8daadd17e1cabee432b09787b6ddf3304e38b731b45df5df51b78fcf"
     "b3d32466028d0ba36555e7e11ab0ee0666061d1645d962444bc47a38188930a8"
     "4b4d561395c73c087021927ca638b7afc8a8679ccb84c26555440ec7f10445cd"},
    {"Vector 10", pbrpc::AES_XTS_256, 0xffu,
     "2718281828459045235360287471352662497757247093699959574966967627"
     "3141592653589793238462643383279502884197169399375105820974944592",
     "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"
     "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f"
     "404142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f"
     "606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f"
     "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f"
     "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf"
     "c0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedf"
     "e0e1e2e3e4e5e6e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"
     "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"
     "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f"
     "404142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f"
     "606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f"
     "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f"
     "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf"
     "c0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedf"
     "e0e1e2e3e4e5e6e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
     "1c3b3a102f770386e4836c99e370cf9bea00803f5e482357a4ae12d414a3e63b"
     "5d31e276f8fe4a8d66b317f9ac683f44680a86ac35adfc3345befecb4bb188fd"
     "5776926c49a3095eb108fd1098baec70aaa66999a72a82f27d848b21d4a741b0"
     "c5cd4d5fff9dac89aeba122961d03a757123e9870f8acf1000020887891429ca"
     "2a3e7a7d7df7b10355165c8b9a6d0a7de8b062c4500dc4cd120c0f7418dae3d0"
     "b5781c34803fa75421c790dfe1de1834f280d7667b327f6c8cd7557e12ac3a0f"
     "93ec05c52e0493ef31a12d3d9260f79a289d6a379bc70c50841473d1a8cc81ec"
     "583e9645e07b8d9670655ba5bbcfecc6dc3966380ad8fecb17b6ba02469a020a"
     "84e18e8f84252070c13e9f1f289be54fbc481457778f616015e1327a02b140f1"
     "505eb309326d68378f8374595c849d84f4c333ec4423885143cb47bd71c5edae"
     "9be69a2ffeceb1bec9de244fbe15992b11b77c040f12bd8f6a975a44a0f90c29"
     "a9abc3d4d893927284c58754cce294529f8614dcd2aba991925fedc4ae74ffac"
     "6e333b93eb4aff0479da9a410e4450e0dd7ae4c6e2910900575da401fc07059f"
     "645e8b7e9bfdef33943054ff84011493c27b3429eaedb4ed5376441a77ed4385"
     "1ad77f16f541dfd269d50d6a5f14fb0aab1cbb4c1550be97f7ab4066193c4caa"
     "773dad38014bd2092fa755c824bb5e54c4f36ffda9fcea70b9c6e693e148c151"},
    {"Vector 13", pbrpc::AES_XTS_256, 0xffffffffu,
     "2718281828459045235360287471352662497757247093699959574966967627"
     "3141592653589793238462643383279502884197169399375105820974944592",
     "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"
     "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f"
     "404142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f"
     "606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f"
     "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f"
     "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf"
     "c0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedf"
     "e0e1e2e3e4e5e6e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"
     "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"
     "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f"
     "404142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f"
     "606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f"
     "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f"
     "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf"
     "c0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedf"
     "e0e1e2e3e4e5e6e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
     "bf53d2dade78e822a4d949a9bc6766b01b06a8ef70d26748c6a7fc36d80ae4c5"
     "520f7c4ab0ac8544424fa405162fef5a6b7f229498063618d39f0003cb5fb8d1"
     "c86b643497da1ff945c8d3bedeca4f479702a7a735f043ddb1d6aaade3c4a0ac"
     "7ca7f3fa5279bef56f82cd7a2f38672e824814e10700300a055e1630b8f1cb0e"
     "919f5e942010a416e2bf48cb46993d3cb6a51c19bacf864785a00bc2ecff15d3"
     "50875b246ed53e68be6f55bd7e05cfc2b2ed6432198a6444b6d8c247fab941f5"
     "69768b5c429366f1d3f00f0345b96123d56204c01c63b22ce78baf116e525ed9"
     "0fdea39fa469494d3866c31e05f295ff21fea8d4e6e13d67e47ce722e9698a1c"
     "1048d68ebcde76b86fcf976eab8aa9790268b7068e017a8b9b749409514f1053"
     "027fd16c3786ea1bac5f15cb79711ee2abe82f5cf8b13ae73030ef5b9e4457e7"
     "5d1304f988d62dd6fc4b94ed38ba831da4b7634971b6cd8ec325d9c61c00f1df"
     "73627ed3745a5e8489f3a95c69639c32cd6e1d537a85f75cc844726e8a72fc00"
     "77ad22000f1d5078f6b866318c668f1ad03d5a5fced5219f2eabbd0aa5c0f460"
     "d183f04404a0d6f469558e81fab24a167905ab4c7878502ad3e38fdbe62a4155"
     "6cec37325759533ce8f25f367c87bb5578d667ae93f9e2fd99bcbc5f2fbba88c"
     "f6516139420fcff3b7361d86322c4bd84c82f335abb152c4a93411373aaa8220"},
};

TEST(OpenSslAesCryptTest, ReproducesTheIeee1619Vectors) {
  for (const XtsVector& v : kIeee1619Vectors) {
    SCOPED_TRACE(v.name);
    OpenSslAesCrypt crypt(FromHex(v.key), v.method);
    const std::string plaintext = FromHex(v.plaintext);
    const std::string ciphertext = FromHex(v.ciphertext);
    EXPECT_EQ(ToHexString(Encrypt(&crypt, v.block_number, plaintext).data(), plaintext.size()),
              ToHexString(ciphertext.data(), ciphertext.size()));
    EXPECT_EQ(Decrypt(&crypt, v.block_number, ciphertext), plaintext);
  }
}

// Blocks of any length from 16 bytes on come back whole; lengths that are not a multiple of
// 16 go through ciphertext stealing.
TEST(OpenSslAesCryptTest, RoundTripKeepsEveryLength) {
  const std::string key = FromHex(kIeee1619Vectors[0].key);
  OpenSslAesCrypt crypt(key, pbrpc::AES_XTS_128);
  for (size_t length : {16, 17, 31, 512, 4096, 4100}) {
    SCOPED_TRACE(length);
    const std::string plaintext = Pattern(length, 5);
    const std::string ciphertext = Encrypt(&crypt, 42, plaintext);
    ASSERT_EQ(ciphertext.size(), length);
    EXPECT_NE(ciphertext, plaintext);
    EXPECT_NE(Encrypt(&crypt, 43, plaintext), ciphertext);
    EXPECT_EQ(Decrypt(&crypt, 42, ciphertext), plaintext);
  }
}

// The keyed contexts are reused: a block's result must not depend on what ran before it.
TEST(OpenSslAesCryptTest, ResultsDoNotDependOnEarlierBlocks) {
  const std::string key = GenerateRandomKeyForTesting(64);
  OpenSslAesCrypt reused(key, pbrpc::AES_XTS_256);
  const std::string plaintext = Pattern(4100, 9);
  const std::string first = Encrypt(&reused, 7, plaintext);
  Encrypt(&reused, 8, Pattern(100, 1));
  Decrypt(&reused, 9, first);
  OpenSslAesCrypt fresh(key, pbrpc::AES_XTS_256);
  EXPECT_EQ(Encrypt(&reused, 7, plaintext), first);
  EXPECT_EQ(Encrypt(&fresh, 7, plaintext), first);
  EXPECT_EQ(Decrypt(&fresh, 7, first), plaintext);
}

TEST(OpenSslAesCryptTest, ThreadsSharingOneObjectGetTheSameResults) {
  constexpr int kThreads = 4;
  constexpr uint32_t kBlocks = 64;
  const std::string key = GenerateRandomKeyForTesting(32);
  OpenSslAesCrypt shared(key, pbrpc::AES_XTS_128);
  OpenSslAesCrypt reference(key, pbrpc::AES_XTS_128);
  const std::string plaintext = Pattern(4096, 3);
  std::vector<std::string> expected;
  for (uint32_t block = 0; block < kBlocks; ++block) {
    expected.push_back(Encrypt(&reference, block, plaintext));
  }
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (uint32_t block = 0; block < kBlocks; ++block) {
        const std::string ciphertext = Encrypt(&shared, block, plaintext);
        mismatches[t] += ciphertext != expected[block];
        mismatches[t] += Decrypt(&shared, block, ciphertext) != plaintext;
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(mismatches[t], 0) << "thread " << t;
  }
}

// One page whose first read stops the reading thread until the test fills it in, so a
// thread can be held inside the cipher call (user-mode faults only: no privilege needed).
class StallingPage {
 public:
  StallingPage() {
    fd_ = static_cast<int>(syscall(SYS_userfaultfd, O_CLOEXEC | UFFD_USER_MODE_ONLY));
    if (fd_ < 0) return;
    uffdio_api api{};
    api.api = UFFD_API;
    void* page = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (ioctl(fd_, UFFDIO_API, &api) != 0 || page == MAP_FAILED) return;
    page_ = static_cast<unsigned char*>(page);
    uffdio_register registration{};
    registration.range.start = reinterpret_cast<uintptr_t>(page_);
    registration.range.len = kSize;
    registration.mode = UFFDIO_REGISTER_MODE_MISSING;
    ready_ = ioctl(fd_, UFFDIO_REGISTER, &registration) == 0;
  }
  ~StallingPage() {
    if (page_ != nullptr) munmap(page_, kSize);
    if (fd_ >= 0) close(fd_);
  }
  bool ready() const { return ready_; }
  const unsigned char* data() const { return page_; }
  // Blocks until a thread touches the page and stops there.
  bool WaitForReader() {
    uffd_msg message{};
    return read(fd_, &message, sizeof(message)) == sizeof(message) &&
           message.event == UFFD_EVENT_PAGEFAULT;
  }
  // Fills the page with `content` (kSize bytes) and lets the stopped reader go on.
  bool Release(const std::string& content) {
    uffdio_copy copy{};
    copy.dst = reinterpret_cast<uintptr_t>(page_);
    copy.src = reinterpret_cast<uintptr_t>(content.data());
    copy.len = kSize;
    return ioctl(fd_, UFFDIO_COPY, &copy) == 0;
  }
  static constexpr size_t kSize = 4096;

 private:
  int fd_ = -1;
  unsigned char* page_ = nullptr;
  bool ready_ = false;
};

// A thread stuck in the middle of a block (here: waiting for its input page) must not make
// other users of the same key wait.
TEST(OpenSslAesCryptTest, ConcurrentBlocksDoNotQueueBehindEachOther) {
  StallingPage page;
  if (!page.ready()) GTEST_SKIP() << "userfaultfd is not available";
  const std::string key = GenerateRandomKeyForTesting(32);
  OpenSslAesCrypt shared(key, pbrpc::AES_XTS_128);
  OpenSslAesCrypt reference(key, pbrpc::AES_XTS_128);
  const std::string plaintext = Pattern(StallingPage::kSize, 5);

  std::string stalled_out(StallingPage::kSize, '\0');
  std::thread stalled([&] {
    shared.Encrypt(7, reinterpret_cast<unsigned char*>(stalled_out.data()), page.data(),
                   StallingPage::kSize);
  });
  ASSERT_TRUE(page.WaitForReader());

  auto other = std::async(std::launch::async, [&] {
    const std::string ciphertext = Encrypt(&shared, 8, plaintext);
    return Decrypt(&shared, 8, ciphertext) == plaintext &&
           ciphertext == Encrypt(&reference, 8, plaintext);
  });
  const bool finished_alongside =
      other.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  ASSERT_TRUE(page.Release(plaintext));
  stalled.join();
  EXPECT_TRUE(finished_alongside) << "the second block waited for the stalled one";
  EXPECT_TRUE(other.get());
  EXPECT_EQ(stalled_out, Encrypt(&reference, 7, plaintext));
}

TEST(OpenSslAesCryptTest, RefusesUnfitKeysWithEio) {
  const std::string random32 = GenerateRandomKeyForTesting(32);
  struct Case {
    const char* name;
    pbrpc::FileEncryptionMethod method;
    std::string key;
  };
  const Case cases[] = {
      {"empty", pbrpc::AES_XTS_128, ""},
      {"short", pbrpc::AES_XTS_128, random32.substr(0, 31)},
      {"long", pbrpc::AES_XTS_128, random32 + "x"},
      {"256-bit key for 128", pbrpc::AES_XTS_128, random32 + random32 + "!"},
      {"128-bit key for 256", pbrpc::AES_XTS_256, random32},
      // IEEE 1619 vector 1's key: both halves zero.
      {"equal halves 128", pbrpc::AES_XTS_128, std::string(32, '\0')},
      {"equal halves 256", pbrpc::AES_XTS_256, random32 + random32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      OpenSslAesCrypt crypt(c.key, c.method);
      ADD_FAILURE() << "key accepted";
    } catch (const PosixErrorException& e) {
      EXPECT_EQ(e.posix_errno(), pbrpc::POSIX_ERROR_EIO);
    }
  }
}

TEST(OpenSslAesCryptTest, AcceptsHalvesThatDifferInTheLastByte) {
  std::string key(32, 'k');
  key[31] = 'K';
  OpenSslAesCrypt crypt(key, pbrpc::AES_XTS_128);
  const std::string plaintext = Pattern(64, 0);
  EXPECT_EQ(Decrypt(&crypt, 0, Encrypt(&crypt, 0, plaintext)), plaintext);
}

// A data unit longer than XTS allows (2^20 AES blocks) is refused for that call only.
TEST(OpenSslAesCryptTest, OversizedBlockIsAnErrorAndTheObjectStaysUsable) {
  const XtsVector& v = kIeee1619Vectors[0];
  OpenSslAesCrypt crypt(FromHex(v.key), v.method);
  const std::string huge((size_t{1} << 24) + 16, 'h');
  std::string out(huge.size(), '\0');
  try {
    crypt.Encrypt(0, reinterpret_cast<unsigned char*>(out.data()), Bytes(huge), huge.size());
    ADD_FAILURE() << "oversized block encrypted";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(e.posix_errno(), pbrpc::POSIX_ERROR_EIO);
    EXPECT_NE(std::string(e.what()).find("Encryption of block 0 (16777232 bytes) failed"),
              std::string::npos)
        << e.what();
  }
  EXPECT_EQ(Encrypt(&crypt, v.block_number, FromHex(v.plaintext)), FromHex(v.ciphertext));
}

TEST(OpenSslAesCryptTest, DescribesItsCipher) {
  struct Case {
    pbrpc::FileEncryptionMethod method;
    int key_size;
    const char* name;
  };
  const Case cases[] = {
      {pbrpc::AES_XTS_128, 32, "AES-128-XTS"},
      {pbrpc::AES_XTS_256, 64, "AES-256-XTS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(GetKeySizeBytes(c.method), c.key_size);
    OpenSslAesCrypt crypt(GenerateRandomKeyForTesting(c.key_size), c.method);
    EXPECT_EQ(crypt.GetBlockSize(), 16);
    EXPECT_EQ(crypt.GetKeyLength(), c.key_size);
    EXPECT_EQ(crypt.GetCipherName(), c.name);
    EXPECT_STREQ(EVP_CIPHER_get0_name(FileEncryptionMethodToOpenSslCipher(c.method)), c.name);
  }
}

class OpenSslAesCryptDeathTest : public ::testing::Test {
 protected:
  OpenSslAesCryptDeathTest() : crypt_(GenerateRandomKeyForTesting(32), pbrpc::AES_XTS_128) {}
  OpenSslAesCrypt crypt_;
};

TEST_F(OpenSslAesCryptDeathTest, BlockShorterThanTheAesBlockIsFatal) {
  unsigned char in[16] = {};
  unsigned char out[16];
  crypt_.Encrypt(0, out, in, 16);
  EXPECT_DEATH(crypt_.Encrypt(0, out, in, 15),
               "Assertion has failed in_len >= AES_BLOCK_SIZE: Input length \\(15\\) must be "
               "larger than the aes block size \\(16\\)");
}

TEST_F(OpenSslAesCryptDeathTest, SameInputAndOutputIsFatal) {
  unsigned char buffer[32] = {};
  EXPECT_DEATH(crypt_.Decrypt(0, buffer, buffer, sizeof(buffer)),
               "Assertion has failed in != out: In and out must not point to overlapping memory");
}

TEST(OpenSslAesCryptLookupDeathTest, UnknownMethodIsFatalWithAnEmptyName) {
  const auto unknown = static_cast<pbrpc::FileEncryptionMethod>(2);
  EXPECT_DEATH(GetKeySizeBytes(unknown),
               "Assertion has failed false: Unsupported encryption_method: \n");
  EXPECT_DEATH(FileEncryptionMethodToOpenSslCipher(unknown),
               "Assertion has failed false: Unsupported file encryption method: \n");
}

// Without a provider that offers AES-XTS, building the object is an error the caller sees.
TEST(OpenSslAesCryptLookupDeathTest, UnavailableCipherIsAnEioError) {
  ScopedOpenSslBaseProviderOnly base_only;
  EXPECT_EXIT(
      {
        try {
          OpenSslAesCrypt crypt(std::string(32, 'a') + std::string(32, 'b'), pbrpc::AES_XTS_256);
        } catch (const PosixErrorException& e) {
          std::cerr << "errno " << e.posix_errno() << ": " << e.what() << std::endl;
          std::_Exit(0);
        }
        std::_Exit(1);
      },
      ::testing::ExitedWithCode(0), "errno 5: Could not set up AES-256-XTS");
}

}  // namespace
}  // namespace kelvane
