#!/usr/bin/perl
# A whole orvo in Perl, written from doc/protocol.md alone: spawns the runner
# on a socket pair, runs a command, prints its output, answers every tool
# call with {"echo": args}, prints the result frame.
#   examples/orvo.pl RUNNER [--tools] -- COMMAND...
use strict; use warnings; use Socket; use IO::Handle; use JSON::PP; use MIME::Base64;
my $json = JSON::PP->new->canonical;
my ($runner, @rest) = @ARGV; my $tools = $rest[0] eq '--tools' ? shift @rest : 0; shift @rest;
socketpair(my $ours, my $theirs, AF_UNIX, SOCK_STREAM, 0) or die "socketpair: $!";
defined(my $pid = fork) or die "fork: $!";
# The runner's standard error is its journal line, not the program's.
if (!$pid) { close $ours; open STDIN, '<&', $theirs; open STDOUT, '>&', $theirs; open STDERR, '>', '/dev/null'; exec $runner, '--socket-protocol' or die }
close $theirs; binmode $ours; $ours->autoflush(1);
sub put { my $p = $json->encode($_[0]); utf8::encode($p); print $ours pack('N', length $p), $p }
sub take { my $n = shift; my $d = ''; while (length $d < $n) { sysread($ours, $d, $n - length $d, length $d) or return } $d }
put({argv => \@rest, timeout_s => 10, ($tools ? (tools => JSON::PP::true) : ())});
while (defined(my $head = take(4))) {
    my $f = $json->decode(take(unpack 'N', $head));
    if (exists $f->{stream}) { print { $f->{stream} eq 'out' ? *STDOUT : *STDERR } decode_base64($f->{data}) }
    elsif (my $c = $f->{tool_call}) { put({tool_result => {call_id => $c->{call_id}, ok => JSON::PP::true, result => {echo => $c->{args}}}}) }
    elsif (exists $f->{exit} || exists $f->{error}) { print STDERR 'result: ', $json->encode($f), "\n"; last }
}
waitpid $pid, 0;
