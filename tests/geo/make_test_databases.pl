#!/usr/bin/perl
# Writes the small MaxMind DB files the geo tests read, into the folder given:
#   test-country.mmdb  IPv6 tree: loopback addresses in made-up countries
#   test-asn.mmdb      IPv4 tree: loopback ranges in made-up networks
# The codes and numbers are private-use ones (ISO 3166's XA..XZ and ZZ,
# AS 64496..64511 kept for documentation), so no real place is implied.
use strict;
use warnings;

eval { require MaxMind::DB::Writer::Tree; 1 }
    or die "make_test_databases.pl: MaxMind::DB::Writer::Tree is missing "
    . "(Debian: apt-get install libmaxmind-db-writer-perl)\n";

my $folder = shift @ARGV or die "usage: make_test_databases.pl FOLDER\n";

my %types = (
    country                        => 'map',
    registered_country             => 'map',
    iso_code                       => 'utf8_string',
    autonomous_system_number       => 'uint32',
    autonomous_system_organization => 'utf8_string',
);

sub tree {
    my ($type, $ip_version) = @_;
    return MaxMind::DB::Writer::Tree->new(
        database_type            => $type,
        description              => { en => 'Kestrova test data' },
        ip_version               => $ip_version,
        record_size              => 24,
        languages                => ['en'],
        remove_reserved_networks => 0,
        map_key_type_callback    => sub { $types{ $_[0] } },
    );
}

sub write_tree {
    my ($tree, $name) = @_;
    open my $out, '>:raw', "$folder/$name" or die "$folder/$name: $!\n";
    $tree->write_tree($out);
    close $out or die "$folder/$name: $!\n";
}

my $country = tree('Kestrova-Test-Country', 6);
$country->insert_network('127.0.0.0/8',   { country => { iso_code => 'XA' } });
$country->insert_network('127.0.0.2/32',  { country => { iso_code => 'ZZ' } });
$country->insert_network('127.0.0.3/32',  { country => { iso_code => 'XB' } });
# Only the country of registration: where the network is registered.
$country->insert_network('127.0.0.4/32',  { registered_country => { iso_code => 'XC' } });
$country->insert_network('::1/128',       { country => { iso_code => 'XD' } });
$country->insert_network('2001:db8::/32', { country => { iso_code => 'XE' } });
write_tree($country, 'test-country.mmdb');

my $asn = tree('Kestrova-Test-ASN', 4);
$asn->insert_network('127.0.0.0/8',
    { autonomous_system_number => 64500, autonomous_system_organization => 'Test Loopback' });
$asn->insert_network('127.0.0.2/32',
    { autonomous_system_number => 64501, autonomous_system_organization => 'Test Net A' });
$asn->insert_network('127.0.0.3/32',
    { autonomous_system_number => 64502, autonomous_system_organization => "T\x{e9}st Net \"B\"" });
write_tree($asn, 'test-asn.mmdb');
