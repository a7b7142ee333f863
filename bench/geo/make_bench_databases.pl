#!/usr/bin/perl
# Writes two MaxMind DB files of a realistic size for the geo benchmark into
# FOLDER: bench-country.mmdb (IPv6 tree, like GeoLite2-Country and DB-IP
# Country Lite) and bench-asn.mmdb (the same with ASN records). The whole
# IPv4 space, 127.0.0.0/8 included, is cut into aligned blocks of /17 to
# /21, a few hundred thousand of them, each with a country of 200 or a
# network of 30,000; IPv6 gets as many blocks of /32 to /48 in 2000::/4.
# Seeded, so the files are the same on every run.
#   make_bench_databases.pl FOLDER [SEED]
use strict;
use warnings;

eval { require MaxMind::DB::Writer::Tree; 1 }
    or die "make_bench_databases.pl: MaxMind::DB::Writer::Tree is missing "
    . "(Debian: apt-get install libmaxmind-db-writer-perl)\n";

my $folder = shift @ARGV or die "usage: make_bench_databases.pl FOLDER [SEED]\n";
srand(shift @ARGV // 1);

my %types = (
    country                        => 'map',
    iso_code                       => 'utf8_string',
    names                          => 'map',
    en                             => 'utf8_string',
    autonomous_system_number       => 'uint32',
    autonomous_system_organization => 'utf8_string',
);

my @countries;
for my $first ('A' .. 'Z') {
    for my $second ('A' .. 'Z') {
        push @countries, "$first$second";
    }
}
@countries = @countries[ map { int(rand(@countries)) } 1 .. 200 ];
my @networks = map { [ 1000 + $_ * 7, "Bench Network $_ Ltd." ] } 1 .. 30_000;

sub tree {
    my ($type) = @_;
    return MaxMind::DB::Writer::Tree->new(
        database_type            => $type,
        description              => { en => 'Kestrova benchmark data' },
        ip_version               => 6,
        record_size              => 28,
        languages                => ['en'],
        remove_reserved_networks => 0,
        map_key_type_callback    => sub { $types{ $_[0] } },
    );
}

# Aligned IPv4 blocks from 0.0.0.0 to the end, each handed to $insert.
sub each_ipv4_block {
    my ($insert) = @_;
    my $address = 0;
    while ($address < 2**32) {
        my $prefix = 17 + int(rand(5));
        $prefix++ while $address % 2**(32 - $prefix) != 0;
        my $text = join '.', unpack 'C4', pack 'N', $address;
        $insert->("$text/$prefix");
        $address += 2**(32 - $prefix);
    }
}

# As many IPv6 blocks, /32 to /48, from 2000::.
sub each_ipv6_block {
    my ($insert, $count) = @_;
    for my $n (0 .. $count - 1) {
        my $prefix = 32 + int(rand(17));
        $insert->(sprintf('2%03x:%04x::/%d', $n >> 16, $n & 0xffff, $prefix));
    }
}

sub country_record {
    my $code = $countries[ int(rand(@countries)) ];
    return { country => { iso_code => $code, names => { en => "Country $code" } } };
}

sub network_record {
    my $network = $networks[ int(rand(@networks)) ];
    return {
        autonomous_system_number       => $network->[0],
        autonomous_system_organization => $network->[1],
    };
}

for my $kind (['bench-country.mmdb', 'Bench-Country', \&country_record],
              ['bench-asn.mmdb',     'Bench-ASN',     \&network_record]) {
    my ($name, $type, $record) = @$kind;
    my $tree  = tree($type);
    my $count = 0;
    my $insert = sub { $tree->insert_network($_[0], $record->()); $count++ };
    each_ipv4_block($insert);
    each_ipv6_block($insert, 50_000);
    open my $out, '>:raw', "$folder/$name.part" or die "$folder/$name: $!\n";
    $tree->write_tree($out);
    close $out or die "$folder/$name: $!\n";
    rename "$folder/$name.part", "$folder/$name" or die "$folder/$name: $!\n";
    print "$name: $count networks\n";
}
