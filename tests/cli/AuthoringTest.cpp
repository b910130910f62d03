// The authoring library: containers and signed configuration files.
#include "cli/Authoring.h"
#include "config/Signature.h"
#include "tests/support/SignedConfiguration.h"
#include "crypto/Container.h"

#include <vector>

namespace {

std::vector<uint8_t> decrypted(const QByteArray& container, ContainerError* error = nullptr)
{
    std::vector<uint8_t> plain;
    const ContainerError result =
        decryptContainer(reinterpret_cast<const uint8_t*>(container.constData()), size_t(container.size()), plain);
    if (error)
        *error = result;
    return plain;
}

QByteArray asBytes(const std::vector<uint8_t>& bytes)
{
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), int(bytes.size()));
}

QByteArray pattern(int size)
{
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i)
        bytes[i] = char(i * 7 + 3);
    return bytes;
}

bool signs(const QByteArray& original, QString* error = nullptr)
{
    QByteArray result;
    QString reason;
    const bool ok = signConfiguration(original, otherKey().key, result, reason);
    if (error)
        *error = reason;
    return ok;
}

} // namespace

// ---------------------------------------------------------------- containers

TEST(PackContainer, RoundTripThroughTheProgramsDecryption)
{
    for (int size : {1, 5, 15, 16, 17, 122, 489, 4096}) {
        QByteArray container;
        QString error;
        ASSERT_TRUE(packContainer(pattern(size), container, error)) << size;
        EXPECT_EQ(container.size(), 4 + (size + 15) / 16 * 16) << size;
        EXPECT_EQ(container.left(4), QByteArray::fromHex(QByteArray::number(size, 16).rightJustified(8, '0'))) << size;
        ContainerError result = ContainerError::TooShort;
        EXPECT_EQ(asBytes(decrypted(container, &result)), pattern(size)) << size;
        EXPECT_EQ(result, ContainerError::None) << size;
    }
}

TEST(PackContainer, FillingIsZeroBytes)
{
    QByteArray container;
    QString error;
    ASSERT_TRUE(packContainer("abc", container, error));
    // Claim the whole block as content to see the filling.
    container.replace(0, 4, QByteArray("\0\0\0\x10", 4));
    EXPECT_EQ(asBytes(decrypted(container)), QByteArray("abc") + QByteArray(13, '\0'));
}

TEST(PackContainer, EmptyFileGetsOneBlockOfZeros)
{
    QByteArray container;
    QString error;
    ASSERT_TRUE(packContainer(QByteArray(), container, error));
    ASSERT_EQ(container.size(), 4 + 16);
    EXPECT_EQ(container.left(4), QByteArray(4, '\0'));
    ContainerError result = ContainerError::TooShort;
    EXPECT_TRUE(decrypted(container, &result).empty());
    EXPECT_EQ(result, ContainerError::None);
    container.replace(0, 4, QByteArray("\0\0\0\x10", 4));
    EXPECT_EQ(asBytes(decrypted(container)), QByteArray(16, '\0'));
}

TEST(PackContainer, EqualBlocksGiveEqualCiphertext)
{
    QByteArray container;
    QString error;
    ASSERT_TRUE(packContainer(QByteArray(16, 'q') + QByteArray(16, 'q'), container, error));
    EXPECT_EQ(container.mid(4, 16), container.mid(20, 16));
    EXPECT_NE(container.mid(4, 16), QByteArray(16, 'q'));
}

// ---------------------------------------------------------------- signing

TEST(SignConfiguration, AppendsTheElementAsTheLastChildOfTheRoot)
{
    const QByteArray original = "<?xml version=\"1.0\"?>\n<configuration>\n  <batch id=\"1\"/>\n</configuration>\n";
    const QByteArray result = signedWith(original, otherKey().key);
    const QString text = storedSignature(result);
    ASSERT_EQ(text.size(), 344);
    EXPECT_EQ(result, "<?xml version=\"1.0\"?>\n<configuration>\n  <batch id=\"1\"/>\n  <signature>" + text.toLatin1() +
                          "</signature>\n</configuration>\n");
    EXPECT_TRUE(verifySignature(signedPart(result), text, publicHalf(otherKey().key)));
}

TEST(SignConfiguration, KeepsTheLineEndsOfTheFile)
{
    const QByteArray result = signedWith("<c>\r\n  <batch/>\r\n</c>\r\n", otherKey().key);
    EXPECT_TRUE(result.endsWith("</signature>\r\n</c>\r\n"));
    EXPECT_TRUE(signedWith("<c><batch/></c>", otherKey().key).endsWith("==</signature></c>"));
}

TEST(SignConfiguration, ReplacesTheLastSignatureElementOnly)
{
    const QByteArray original = "<c>\n  <batch/>\n  <signature>old text</signature>\n</c>\n";
    const QByteArray result = signedWith(original, otherKey().key);
    const QByteArray text = storedSignature(result).toLatin1();
    EXPECT_EQ(result, "<c>\n  <batch/>\n  <signature>" + text + "</signature>\n</c>\n");

    // Signing again gives the same file: the signature is deterministic and
    // the signed part does not include it.
    EXPECT_EQ(signedWith(result, otherKey().key), result);
}

TEST(SignConfiguration, ResultVerifiesOnlyWithItsOwnKey)
{
    const QByteArray result = signedWith("<c><batch/></c>", otherKey().key);
    EXPECT_TRUE(verifySignature(signedPart(result), storedSignature(result), publicHalf(otherKey().key)));
    EXPECT_FALSE(verifySignature(signedPart(result), storedSignature(result), signingPublicKey()));
}

TEST(SignConfiguration, RefusesFilesTheProgramWouldNotReadAsSigned)
{
    const std::vector<std::pair<const char*, QByteArray>> cases = {
        {"empty file", QByteArray()},
        {"broken XML", "<c><batch></c>"},
        {"document type", "<!DOCTYPE c [<!ENTITY e \"x\">]><c>&e;</c>"},
        {"self-closing root", "<c/>"},
        {"text after the root", "<c></c><!-- </c> -->"},
        {"unterminated element", "<c><signature>abc</c>"},
    };
    for (const auto& test : cases) {
        QString error;
        EXPECT_FALSE(signs(test.second, &error)) << test.first;
        EXPECT_FALSE(error.isEmpty()) << test.first;
        EXPECT_FALSE(error.contains(QLatin1Char('\n'))) << test.first;
    }
}

TEST(LoadPrivateKey, RefusesKeysThatCannotSign)
{
    ConfigFolder folder;
    folder.write(QStringLiteral("garbage.pem"), "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
    RsaPrivateKey key{};
    QString error;
    EXPECT_FALSE(loadPrivateKey(folder.file(QStringLiteral("absent.pem")), key, error));
    EXPECT_FALSE(loadPrivateKey(folder.file(QStringLiteral("garbage.pem")), key, error));
    EXPECT_FALSE(error.isEmpty());
    folder.write(QStringLiteral("public.pem"), publicPem(otherKeyPem()));
    EXPECT_FALSE(loadPrivateKey(folder.file(QStringLiteral("public.pem")), key, error));
    EXPECT_TRUE(error.contains(QStringLiteral("not a private key"))) << qPrintable(error);
    folder.write(QStringLiteral("other.pem"), otherKeyPem());
    ASSERT_TRUE(loadPrivateKey(folder.file(QStringLiteral("other.pem")), key, error)) << qPrintable(error);
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(key.prime1), 128),
              QByteArray(reinterpret_cast<const char*>(otherKey().key.prime1), 128));
}
