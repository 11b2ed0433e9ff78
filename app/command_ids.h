// The command id of every menu item, as handed to vekt::onMenuCommand.
// 13, 72 and 73 have no item.
#pragma once

namespace cmd {

// Gives the menu items their numbers, grouped by menu rather than in numeric order, so a new
// item's number has to be checked against the whole list and not just its neighbours. The values
// run from 1 to 113 with three gaps. `first` and `last` are bounds that share their values with
// real items, `open` and `base8192Uncompress`, so a switch can't have a case for both names of
// such a pair.
enum Id : unsigned {
  first = 1,

  // File
  open = 1,
  saveAs = 2,
  insert = 3,
  hexEditing = 4,
  print = 5,
  email = 6,
  font = 7,
  showSymkeyCert = 8,
  showPubPriv = 9,

  // Selection
  cut = 10,
  copy = 11,
  paste = 12,
  forwardFind = 14,
  reverseFind = 15,

  // PIV Data Objects
  fascnDecode = 16,
  chuidDecode = 17,
  securityObject = 18,
  certificateObject = 19,

  // Biometrics
  cbeffDecode = 20,
  biometricDecode = 21,
  eftsDecode = 22,

  // Symmetric key
  symmetricEncrypt = 23,
  symmetricDecrypt = 24,
  exportUnderCertificate = 25,
  cipherDes = 26,
  cipherTripleDes112 = 27,
  cipherTripleDes = 28,
  cipherAes128 = 29,
  cipherAes256 = 30,
  padPkcs5Cbc = 31,
  padPkcs5Ecb = 32,
  pad8000Cbc = 33,
  pad0000Cbc = 34,
  noPadCbc = 35,
  noPadEcb = 36,
  enumerateAlgorithms = 37,

  // Certstore
  viewMyStore = 38,
  fetchFromMyStore = 39,
  fetchPublicKeyFromMyStore = 40,
  addToMyStore = 41,
  removeFromMyStore = 42,
  generateContainerKeyPairs = 43,
  exportSymmetricKeyToFile = 44,
  signedMessageWithStoreKey = 45,
  importKeyUnderCertificate = 46,
  // Lies outside this menu's run of 38 to 46, so a range test on that run would miss it.
  cmsDecrypt = 79,

  // Cert
  decodeCertBox = 47,
  decodeCertFile = 48,
  generateSelfSignedCert = 49,
  generateCertFromKeys = 50,
  verifyCert = 51,
  generateCertAndSign = 52,
  verifyMessageCertInside = 53,
  verifyDetachedMessage = 54,
  cmsEncrypt = 66,
  // Falls between the SignedMessage ids 58 and 60, so a test for 55 to 60 would take it in as
  // well.
  ocspVerify = 59,

  // SignedMessage
  certInside = 55,
  msgInside = 56,
  signMessage = 57,
  verifySignedMessage = 58,
  decodeSignedMessage = 60,

  // RSA, Public key
  verifyPaddedSignature = 76,
  publicGetPlaintext = 78,
  publicEncrypt = 61,
  publicDecrypt = 62,
  publicKeyDecode = 65,
  exportSymmetricKey = 67,
  exportPrivateKey = 68,
  publicKeyFromCert = 71,
  publicKeyFromCertFile = 70,
  certificateRequest = 74,
  // RSA, Private key
  signWithPadding = 75,
  privateEncrypt = 63,
  privateDecrypt = 64,
  importSymmetricKey = 69,
  // RSA
  generateRsaKeyPair = 77,
  useExchangeKey = 80,
  useSignKey = 81,
  keyBits512 = 82,
  keyBits1024 = 83,
  keyBits2048 = 84,
  signPadPkcs1 = 85,
  signPadNoHashOid = 86,
  signPadX931 = 87,

  // Hash
  hashData = 88,
  hashFile = 89,
  hashSha1 = 90,
  hashSha256 = 91,
  hashMd5 = 92,

  // Transform
  reverseInToOut = 93,
  reverseOutToIn = 94,
  swapData = 95,
  xorAll = 96,
  xorInOut = 97,
  crc16 = 98,
  derDecode = 101,
  berFormat = 102,
  toCppCode = 103,
  toJavaCode = 104,
  cleanupHex = 105,
  hexToAscii = 106,
  asciiToHex = 107,
  hexToDecimal = 108,
  decimalToHex = 109,

  // Compress
  base64Decode = 99,
  base64Encode = 100,
  gzipCompress = 110,
  gzipUncompress = 111,
  base8192Compress = 112,
  base8192Uncompress = 113,

  // Has to follow the highest id: an item numbered 114 would lie outside the bounds until this is
  // raised. Being within `first` and `last` does not prove that an item exists, as 72 shows.
  last = 113,
};

}  // namespace cmd
